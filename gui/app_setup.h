#pragma once

#include <QIcon>

class QApplication;

namespace velkaro {

// The programs' own icon, drawn from our SVG at the sizes window managers and task bars ask for.
QIcon app_icon();

// What both programs do before their first window: Qt's own texts (file pickers, message box
// buttons, context menus) in Portuguese, and the program's icon. Returns whether Qt's
// translation was found.
bool set_up_application(QApplication& app);

}  // namespace velkaro
