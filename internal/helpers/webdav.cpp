#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "internal/helpers/helpers.hpp"
#include "platform/core/text.hpp"

namespace teambridge::helpers {

namespace {

// WebDAV servers choose their own prefixes, so elements are matched by local name.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node n : parent.children()) {
    if (n.type() == pugi::node_element && localName(n) == local) return n;
  }
  return {};
}

// The path of an href, percent-decoded and without trailing "/", so that the server's encoded,
// absolute or collection form compares equal to ours.
std::string normalPath(std::string_view href) {
  if (auto p = href.find("://"); p != std::string_view::npos) {
    href.remove_prefix(p + 3);
    auto slash = href.find('/');
    href = slash == std::string_view::npos ? std::string_view() : href.substr(slash);
  }
  std::string out = *platform::PercentDecode(href, platform::BadEscape::kKeep);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The fileid text of one response element: the first propstat/prop/fileid that has one.
pugi::xml_node fileIDNode(const pugi::xml_node& response) {
  for (pugi::xml_node ps : response.children()) {
    if (ps.type() != pugi::node_element || localName(ps) != "propstat") continue;
    pugi::xml_node prop = child(ps, "prop");
    if (!prop) continue;
    if (pugi::xml_node id = child(prop, "fileid")) return id;
  }
  return {};
}

}  // namespace

int64_t GetFileIDFromRespBody(std::string_view body, std::string_view folderPath) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return 0;
  pugi::xml_node ms = doc.document_element();
  if (!ms || localName(ms) != "multistatus") return 0;

  const std::string want = folderPath.empty() ? std::string() : normalPath(folderPath);
  pugi::xml_node chosen;
  for (pugi::xml_node r : ms.children()) {
    if (r.type() != pugi::node_element || localName(r) != "response") continue;
    if (!chosen) chosen = r;
    if (want.empty()) break;
    const std::string href = normalPath(child(r, "href").child_value());
    // The base address may have a path of its own in front of ours.
    if (href == want || (href.size() > want.size() && href.ends_with(want))) {
      chosen = r;
      break;
    }
  }
  if (!chosen) return 0;
  pugi::xml_node id = fileIDNode(chosen);
  if (!id) return 0;
  return platform::ParseInt64(id.child_value()).value_or(0);
}

}  // namespace teambridge::helpers
