#pragma once

// Builds a window's control tree from an XML layout:
//
//   <Window size="540,355" caption="0,0,0,100" ...>
//     <Font id="0" name="宋体" size="12" default="true"/>
//     <VerticalLayout> ...controls... </VerticalLayout>
//   </Window>
//
// Element names are the control kinds (Control, Label, Button, Option, Edit,
// Progress, Container, VerticalLayout, HorizontalLayout, TabLayout); every
// XML attribute goes through the control's attribute table.

#include <memory>
#include <string>

namespace nrob {

class CControlUI;
class CPaintManagerUI;
class CSkinArchive;

class CDialogBuilder {
 public:
  // Reads `file` from `skin`, applies the Window attributes and fonts to
  // `manager` and returns the root control (not yet attached). Null, with a
  // log line, when the file is missing, is not well-formed XML or has no
  // Window with one root control. Unknown elements are skipped and logged;
  // unknown attributes and bad values are logged and ignored.
  static std::unique_ptr<CControlUI> Create(const CSkinArchive& skin, const std::string& file,
                                            CPaintManagerUI& manager);
  static std::unique_ptr<CControlUI> CreateFromText(const std::string& xml, CPaintManagerUI& manager);
  // A control of the named kind, or null for an unknown kind.
  static std::unique_ptr<CControlUI> MakeControl(const std::string& kind);
};

}  // namespace nrob
