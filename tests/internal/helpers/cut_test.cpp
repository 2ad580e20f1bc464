#include <gtest/gtest.h>

#include "internal/helpers/helpers.hpp"

namespace teambridge::helpers {
namespace {

TEST(Cut, Slugs) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Hello World", "hello-world"},
      {"  Trim  me  ", "trim-me"},
      {"New   Project!!  2024", "new-project-2024"},
      {"a--b__c..d", "a-b-c-d"},
      {"\tTabs\nand\r\nlines\t", "tabs-and-lines"},
      {"ABC-17", "abc-17"},
      {"", ""},
      {"   ", ""},
      {"!!! ??? ---", ""},
      {"Проект Альфа", ""},           // no ASCII letters: empty
      {"Проект alpha 2", "alpha-2"},  // non-ASCII letters are separators
      {"café au lait", "caf-au-lait"},
      {"x", "x"},
      {"\xff\xfe bad utf8 \xc3", "bad-utf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace teambridge::helpers
