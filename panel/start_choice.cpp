/*
 * Settles which port and section the panel opens on, then keeps the settings file in step with
 * both fields. TakeStartArguments parses the command line into a struct, SetStartArguments puts it
 * in Given, and RestorePanelChoice merges Given with the saved choice, so the first two have to
 * run before the third. The change handlers are connected only after the fields are filled, so
 * filling them saves nothing by itself.
 */
#include "panel/start_choice.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <cstring>
#include <string_view>

#include "link/serial_channel.h"
#include "ops/panel_settings.h"
#include "panel/panel_widget.h"

const char* const StartChoiceOptions = "[--port COMn] [--section N] ";

namespace {

StartArguments Given;  // set once at start, before the window exists

// The value of option `name` at argv[*i], as "--name value" or "--name=value";
// false when argv[*i] is another argument.
bool OptionValue(int argc, char** argv, int* i, const char* name, std::string_view* value) {
  const std::string_view argument = argv[*i];
  const size_t length = std::strlen(name);
  if (argument.substr(0, length) != name) return false;
  // "--port COM2" uses up two arguments: ++*i moves the caller's loop index onto the value, so it
  // is not looked at again as an option. With nothing after the name the value is empty.
  if (argument.size() == length) {
    *value = *i + 1 < argc ? std::string_view(argv[++*i]) : std::string_view();
    return true;
  }
  // A longer word that only begins with the name is not taken: "--portable" has 'a' here.
  if (argument[length] != '=') return false;
  *value = argument.substr(length + 1);
  return true;
}

void Save(PanelWidget* panel) {
  const int section = SectionOfText(panel->section->text().toStdString());
  PanelChoice choice;
  choice.port = panel->portList->currentIndex();
  if (choice.port < 0 || section < 0) return;  // a field being edited: the last whole choice stays
  choice.section = section;
  std::string why;
  SavePanelChoice(choice, &why);  // a read-only home only loses the next start's convenience
}

}  // namespace

bool TakeStartArguments(int argc, char** argv, StartArguments* arguments, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view value;
    if (OptionValue(argc, argv, &i, "--port", &value)) {
      arguments->port = PortIndexOfName(value);
      if (arguments->port < 0) {
        *error = "--port takes COM1, COM2, COM3 or COM4, not '" + std::string(value) + "'";
        return false;
      }
    } else if (OptionValue(argc, argv, &i, "--section", &value)) {
      arguments->section = SectionOfText(value);
      if (arguments->section < 0) {
        *error = "--section takes a number from 1 to 255, not '" + std::string(value) + "'";
        return false;
      }
    }
  }
  return true;
}

void SetStartArguments(const StartArguments& arguments) { Given = arguments; }

void RestorePanelChoice(PanelWidget* panel) {
  if (!Given.remember) return;
  PanelChoice choice;
  LoadPanelChoice(&choice);
  QString note;
  // A port from the command line is taken without asking whether its device is present; only a
  // remembered one falls back.
  if (Given.port >= 0) {
    choice.port = Given.port;
  } else if (choice.port != 0 && panel->portList->count() > 0 && !PortPresent(choice.port)) {  // none: a refused table
    note = QStringLiteral("%1 not found; COM1 chosen").arg(QString::fromLatin1(PortName(choice.port)));
    choice.port = 0;
  }
  if (Given.section > 0) choice.section = Given.section;
  panel->portList->setCurrentIndex(choice.port);
  panel->section->setText(QString::number(choice.section));
  if (!note.isEmpty()) panel->status->setText(note);
  // A fallback to COM1 alone is not written, so the remembered port returns with its device unless
  // a field changes first.
  if (Given.port >= 0 || Given.section > 0) Save(panel);
  QObject::connect(panel->portList, &QComboBox::currentIndexChanged, panel, [panel] { Save(panel); });
  QObject::connect(panel->section, &QLineEdit::textChanged, panel, [panel] { Save(panel); });
}
