/*
 * Parses an XML layout with pugixml, applies the Window element's attributes and its Font children
 * to the paint manager, and builds the control tree from the Window's first other element. Create
 * only reads the file from the skin archive and passes the text to CreateFromText. Build recurses
 * through the elements: MakeControl picks the class, every XML attribute goes to SetAttribute
 * before any child is built, and children are added only to containers. Most problems are logged
 * and skipped; only a missing file, malformed XML, no Window or no root control make the result
 * null.
 */
#include "kit/DialogBuilder.h"

#include <pugixml.hpp>

#include <cstring>

#include "kit/Button.h"
#include "kit/Container.h"
#include "kit/Edit.h"
#include "kit/HorizontalLayout.h"
#include "kit/Label.h"
#include "kit/Option.h"
#include "kit/PaintManagerUI.h"
#include "kit/Progress.h"
#include "kit/SkinArchive.h"
#include "kit/TabLayout.h"
#include "kit/VerticalLayout.h"
#include "log/Log.h"

namespace nrob {

namespace {

// Deeper trees are refused: no layout needs them and recursion must stay bounded.
constexpr int kMaxDepth = 64;

// Each attribute is matched by name. A value that does not parse leaves the manager's field as it
// was and logs the value; an unknown name logs only the "no attribute" line, because ok stays
// true.
void ApplyWindowAttributes(const pugi::xml_node& window, CPaintManagerUI& m) {
  for (const pugi::xml_attribute& a : window.attributes()) {
    std::string name = a.name();
    std::string value = a.value();
    bool ok = true;
    // Both sizes must be positive: "540,355" sets initSize, while "0,355" is refused. mininfo and
    // maxinfo take any size that parses, zero included.
    if (name == "size") {
      auto s = ParseSize(value);
      ok = s && s->cx > 0 && s->cy > 0;
      if (ok) m.initSize = *s;
    } else if (name == "mininfo") {
      auto s = ParseSize(value);
      ok = s.has_value();
      if (ok) m.minInfo = *s;
    } else if (name == "maxinfo") {
      auto s = ParseSize(value);
      ok = s.has_value();
      if (ok) m.maxInfo = *s;
    } else if (name == "caption") {
      auto r = ParseRect(value);
      ok = r.has_value();
      if (ok) m.caption = *r;
    } else if (name == "roundcorner") {
      auto s = ParseSize(value);
      ok = s.has_value();
      if (ok) m.roundCorner = *s;
    } else if (name == "shadowimage") {
      // The shadow image name is stored as written, with no check.
      m.shadowImage = value;
    } else if (name == "shadowcorner") {
      auto r = ParseRect(value);
      ok = r.has_value();
      if (ok) m.shadowCorner = *r;
    } else if (name == "showshadow") {
      auto b = ParseBool(value);
      ok = b.has_value();
      if (ok) m.showShadow = *b;
    } else {
      NLOG_WARN("layout: Window has no attribute %s", name.c_str());
    }
    if (!ok) NLOG_WARN("layout: Window %s: bad value \"%s\"", name.c_str(), value.c_str());
  }
}

// A Font without a numeric id and size is dropped whole. Any flag whose value does not parse as a
// bool counts as false.
void AddFont(const pugi::xml_node& node, CPaintManagerUI& m) {
  auto id = ParseInt(node.attribute("id").value());
  auto size = ParseInt(node.attribute("size").value());
  if (!id || !size) {
    NLOG_WARN("layout: Font needs a numeric id and size");
    return;
  }
  auto flag = [&node](const char* name) { return ParseBool(node.attribute(name).value()).value_or(false); };
  m.AddFont(*id, node.attribute("name").value(), *size, flag("bold"), flag("underline"), flag("italic"),
            flag("default"));
}

// Returns null only when the element's own kind is unknown; that drops its whole subtree.
std::unique_ptr<CControlUI> Build(const pugi::xml_node& node, int depth) {
  std::unique_ptr<CControlUI> control = CDialogBuilder::MakeControl(node.name());
  if (!control) {
    NLOG_WARN("layout: unknown element %s skipped", node.name());
    return nullptr;
  }
  // The results are ignored because each control logs its own unknown names and bad values;
  // attributes are applied in document order.
  for (const pugi::xml_attribute& a : node.attributes()) control->SetAttribute(a.name(), a.value());
  // Only containers may hold children. The children of any other kind are logged and dropped, not
  // built.
  auto* container = dynamic_cast<CContainerUI*>(control.get());
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (container == nullptr) {
      NLOG_WARN("layout: %s cannot hold %s", node.name(), child.name());
      continue;
    }
    // The root is depth 0, so the deepest element built is at depth 63, 64 levels in all. A deeper
    // child is skipped along with everything under it.
    if (depth + 1 >= kMaxDepth) {
      NLOG_WARN("layout: nesting deeper than %d skipped", kMaxDepth);
      continue;
    }
    // A child that fails to build is left out, and its later siblings are still built.
    if (auto built = Build(child, depth + 1)) container->Add(std::move(built));
  }
  return control;
}

}  // namespace

// Matching is case-sensitive. "Text" gives the same class as "Label", and "CheckBox" the same as
// "Option".
std::unique_ptr<CControlUI> CDialogBuilder::MakeControl(const std::string& kind) {
  if (kind == "Control") return std::make_unique<CControlUI>();
  if (kind == "Label" || kind == "Text") return std::make_unique<CLabelUI>();
  if (kind == "Button") return std::make_unique<CButtonUI>();
  if (kind == "Option" || kind == "CheckBox") return std::make_unique<COptionUI>();
  if (kind == "Edit") return std::make_unique<CEditUI>();
  if (kind == "Progress") return std::make_unique<CProgressUI>();
  if (kind == "Container") return std::make_unique<CContainerUI>();
  if (kind == "VerticalLayout") return std::make_unique<CVerticalLayoutUI>();
  if (kind == "HorizontalLayout") return std::make_unique<CHorizontalLayoutUI>();
  if (kind == "TabLayout") return std::make_unique<CTabLayoutUI>();
  return nullptr;
}

std::unique_ptr<CControlUI> CDialogBuilder::CreateFromText(const std::string& xml, CPaintManagerUI& manager) {
  pugi::xml_document doc;
  // The encoding is given as UTF-8, so the text is not sniffed for another encoding.
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    NLOG_ERROR("layout: not well-formed XML at byte %lld: %s", static_cast<long long>(parsed.offset),
               parsed.description());
    return nullptr;
  }
  // Only the first top-level Window element is used.
  pugi::xml_node window = doc.child("Window");
  if (!window) {
    NLOG_ERROR("layout: no Window element");
    return nullptr;
  }
  ApplyWindowAttributes(window, manager);
  std::unique_ptr<CControlUI> root;
  // Fonts register wherever they appear among the Window's children, even after the root. Default
  // and Image are passed over in silence, the first other element becomes the root, and any later
  // one is logged.
  for (const pugi::xml_node& child : window.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::strcmp(child.name(), "Font") == 0) {
      AddFont(child, manager);
    } else if (std::strcmp(child.name(), "Default") == 0 || std::strcmp(child.name(), "Image") == 0) {
      continue;
    } else if (!root) {
      root = Build(child, 0);
    } else {
      NLOG_WARN("layout: second root %s skipped", child.name());
    }
  }
  if (!root) NLOG_ERROR("layout: Window has no root control");
  return root;
}

std::unique_ptr<CControlUI> CDialogBuilder::Create(const CSkinArchive& skin, const std::string& file,
                                                   CPaintManagerUI& manager) {
  std::optional<std::string> text = skin.Read(file);
  if (!text) {
    NLOG_ERROR("layout: %s is not in the skin", file.c_str());
    return nullptr;
  }
  return CreateFromText(*text, manager);
}

}  // namespace nrob
