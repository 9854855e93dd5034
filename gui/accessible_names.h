// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QWidget;

namespace velkaro {

// Gives every control under `root` that has none an accessible name, as a screen reader should
// read it: a field the text of its label, a button or box its own text, a list or a log the
// title of the frame it stands in. Mnemonic marks and trailing colons are left out.
void name_controls(QWidget* root);

}  // namespace velkaro
