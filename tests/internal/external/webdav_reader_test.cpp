#include <gtest/gtest.h>

#include "internal/helpers/helpers.hpp"

namespace teambridge::helpers {
namespace {

std::string multistatus(const std::string& responses, const std::string& ns = "d") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><" + ns + ":multistatus xmlns:" + ns +
         "=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\">" + responses + "</" + ns + ":multistatus>";
}

std::string response(const std::string& href, const std::string& id) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><oc:fileid>" + id +
         "</oc:fileid></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

TEST(GetFileIDFromRespBody, Cases) {
  const std::string folder = "/remote.php/dav/files/alice/Projects/bot-demo";
  // The captured reply of a PROPFIND without Depth on a folder with one entry.
  const std::string captured =
      multistatus(response("/remote.php/dav/files/alice/Projects/", "1") +
                  response("/remote.php/dav/files/alice/Projects/bot-demo/", "2"));
  struct Case {
    std::string what;
    std::string body;
    std::string path;
    int64_t want;
  };
  for (const Case& tc : std::vector<Case>{
           {"single", multistatus(response(folder + "/", "7")), folder, 7},
           {"leading zeros", multistatus(response(folder + "/", "00042")), folder, 42},
           {"zero", multistatus(response(folder + "/", "0")), folder, 0},
           {"not a number", multistatus(response(folder + "/", "4x")), folder, 0},
           {"empty", multistatus(response(folder + "/", "")), folder, 0},
           {"too large", multistatus(response(folder + "/", "99999999999999999999")), folder, 0},
           {"plus sign", multistatus(response(folder + "/", "+42")), folder, 0},  // the one id rule
           {"own entry not first", captured, folder, 2},
           {"own entry first", captured, "/remote.php/dav/files/alice/Projects", 1},
           {"no match takes the first", captured, "/remote.php/dav/files/alice/Other", 1},
           {"no path takes the first", captured, "", 1},
           {"encoded href",
            multistatus(response("/remote.php/dav/files/al%69ce/My%20Dir/", "5") +
                        response("/x/", "6")),
            "/remote.php/dav/files/alice/My Dir", 5},
           {"base with a path",
            multistatus(response("/x/", "6") + response("/owncloud" + folder + "/", "8")), folder,
            8},
           {"absolute href",
            multistatus(response("/x/", "6") + response("https://cloud.example.com" + folder, "9")),
            folder, 9},
           {"not xml", "<d:multistatus", folder, 0},
           {"other root", "<?xml version=\"1.0\"?><error/>", folder, 0},
           {"no fileid", multistatus("<d:response><d:href>" + folder + "</d:href></d:response>"),
            folder, 0},
       }) {
    EXPECT_EQ(GetFileIDFromRespBody(tc.body, tc.path), tc.want) << tc.what;
  }
}

TEST(GetFileIDFromRespBody, MatchesByLocalNameWhateverThePrefix) {
  const std::string body =
      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a/</D:href><D:propstat><D:prop>"
      "<x:fileid xmlns:x=\"http://owncloud.org/ns\">11</x:fileid></D:prop></D:propstat>"
      "</D:response></D:multistatus>";
  EXPECT_EQ(GetFileIDFromRespBody(body, "/a"), 11);
  const std::string unprefixed =
      "<multistatus xmlns=\"DAV:\"><response><href>/a/</href><propstat><prop>"
      "<fileid xmlns=\"http://owncloud.org/ns\">12</fileid></prop></propstat></response>"
      "</multistatus>";
  EXPECT_EQ(GetFileIDFromRespBody(unprefixed, "/a"), 12);
}

}  // namespace
}  // namespace teambridge::helpers
