/*
 * Feeds Qt's accessibility layer from dynamic properties set on widgets and actions.
 * SetAccessibleRole stores a role and installs the factory; when Qt asks for a widget's interface,
 * the factory builds an AccessibleField if a role is there. The role is read once, at
 * construction, but the keys at each query, so keys may be set or changed later. ShowFieldText
 * reports a label's new value to whoever listens.
 */
#include "panel/accessible_fields.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QAction>
#include <QLabel>

namespace {

constexpr char AccessibleRoleProperty[] = "accessibleRole";
constexpr char AccessibleKeysProperty[] = "accessibleKeys";

// A control whose role Qt would guess wrong from its class (the window, the
// lamps, a button given keys) or whose text is a value under a fixed name
// (the size, the clock, the port state): named, with its text, if any, as
// the value and as read-only text.
class AccessibleField : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  AccessibleField(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

  // A label's text is given as the value, so its name stays the fixed accessibleName. A button
  // without an accessibleName is named by its caption less the mnemonic sign: "&Read" becomes
  // "Read".
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value && label()) return label()->text();
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
      if (auto* button = qobject_cast<QAbstractButton*>(widget())) return button->text().remove(QLatin1Char('&'));
    }
    return QAccessibleWidget::text(t);
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    // Offered for labels alone, which is why the text methods below use label() without a null
    // check. The cast matters: the caller gets a void* and needs the address of the text
    // interface's own base part.
    if (type == QAccessible::TextInterface && label()) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  // ---- A button's press, with its keys ----

  QStringList actionNames() const override {
    QStringList names = button() ? QStringList{pressAction()} : QStringList{};
    for (const QAction* keyed : KeyedActions()) names << keyed->text();
    return names + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& action) override {
    if (button() && action == pressAction()) {
      // A disabled button still ends the request here, so it is not handed on to the base class.
      if (button()->isEnabled()) button()->click();
      return;
    }
    if (QAction* keyed = KeyedAction(action)) {
      if (keyed->isEnabled()) keyed->trigger();
      return;
    }
    QAccessibleWidget::doAction(action);
  }
  QStringList keyBindingsForAction(const QString& action) const override {
    const QString keys = widget()->property(AccessibleKeysProperty).toString();
    if (button() && action == pressAction() && !keys.isEmpty()) return {keys};
    if (const QAction* keyed = KeyedAction(action)) return {keyed->property(AccessibleKeysProperty).toString()};
    return QAccessibleWidget::keyBindingsForAction(action);
  }

  // ---- A label's text, read-only ----

  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  // end is exclusive: start 2 and end 5 give the three characters at 2, 3 and 4.
  QString text(int start, int end) const override { return label()->text().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(label()->text().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

 private:
  QList<QAction*> KeyedActions() const {
    QList<QAction*> keyed = widget()->actions();
    // An action counts as keyed once the property exists on it, so actions added to the widget by
    // other means stay out of the list.
    keyed.removeIf([](const QAction* a) { return !a->property(AccessibleKeysProperty).isValid(); });
    return keyed;
  }
  // The first match wins, so two keyed actions on one widget need different texts for both to be
  // reachable.
  QAction* KeyedAction(const QString& name) const {
    for (QAction* keyed : KeyedActions())
      if (keyed->text() == name) return keyed;
    return nullptr;
  }
  QLabel* label() const { return qobject_cast<QLabel*>(widget()); }
  QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* MakeAccessibleField(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  const QVariant role = widget->property(AccessibleRoleProperty);
  // Null lets Qt go on to its other factories, so a widget without a role keeps its usual
  // interface.
  if (!role.isValid()) return nullptr;
  return new AccessibleField(widget, static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

void SetAccessibleRole(QWidget* widget, QAccessible::Role role) {
  // A static's initializer runs once, so the factory is installed on the first call only, however
  // many widgets get a role.
  static const bool installed = (QAccessible::installFactory(MakeAccessibleField), true);
  (void)installed;
  widget->setProperty(AccessibleRoleProperty, static_cast<int>(role));
}

void SetAccessibleKeys(QWidget* button, const QString& keys) { button->setProperty(AccessibleKeysProperty, keys); }

void AddAccessibleAction(QWidget* widget, QAction* action, const QString& keys) {
  action->setProperty(AccessibleKeysProperty, keys);
  widget->addAction(action);
}

void ShowFieldText(QLabel* label, const QString& text) {
  const QString before = label->text();
  if (before == text) return;
  label->setText(text);
  // QLabel tells of a change only while its text is its name.
  if (!QAccessible::isActive() || label->accessibleName().isEmpty()) return;
  if (!label->property(AccessibleRoleProperty).isValid()) return;
  // Reports the whole old text as replaced from position 0. It is sent after setText, so a client
  // that reads back on the event gets the new value.
  QAccessibleTextUpdateEvent update(label, 0, before, text);
  QAccessible::updateAccessibility(&update);
}
