/*
 * Builds two single-row panels of TLS inputs, one for a server and one for a client. Both
 * constructors create their fields first, then the picker buttons that write into those fields,
 * then lay everything out and chain the tab order. Text stays in the line edits, where other code
 * can read it through the public pointers; nothing here checks that a file exists or that a pin is
 * well formed.
 */
#include "gui/tls_fields.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "gui/dialogs.h"

namespace velkaro {

namespace {

QHBoxLayout* row_layout(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    return layout;
}

// A field that grows with the window but never below about `chars` characters.
QLineEdit* path_field(QWidget* parent, int chars, const QString& placeholder) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    field->setClearButtonEnabled(true);
    // Room for the placeholder as a whole, past the frame, the text margins and the clear
    // button: a cut hint reads as a different one.
    const QFontMetrics fm = field->fontMetrics();
    // QLineEdit bases its own size hint on 17 "x" characters, so taking those away leaves the
    // frame and margins; a font height plus 8 pixels makes room for the clear button. With a
    // 7-pixel x, a 133-pixel hint and height 16: 133 - 119 + 16 + 8 = 38.
    const int extras = field->QLineEdit::sizeHint().width() -
                       fm.horizontalAdvance(QLatin1Char('x')) * 17 + fm.height() + 8;
    field->setMinimumWidth(std::max(fm.horizontalAdvance(QString(chars, QLatin1Char('x'))),
                                    fm.horizontalAdvance(placeholder) + extras));
    return field;
}

void add_labelled(QHBoxLayout* layout, QWidget* parent, const QString& caption, QLineEdit* field,
                  int stretch) {
    auto* label = new QLabel(caption, parent);
    label->setBuddy(field);
    layout->addWidget(label);
    layout->addWidget(field, stretch);
}

// The click handler keeps a reference to `dialogs`, so that object must outlive `parent`, whose
// destruction ends the connection.
QPushButton* picker_button(QWidget* parent, Dialogs& dialogs, QLineEdit* field) {
    auto* button = new QPushButton(QStringLiteral("Escolher"), parent);
    QObject::connect(button, &QPushButton::clicked, parent, [parent, &dialogs, field] {
        const QString path = dialogs.pick_file(parent);
        // An empty path leaves the field's present text alone.
        if (!path.isEmpty()) field->setText(path);
    });
    return button;
}

}  // namespace

ServerTlsFields::ServerTlsFields(Dialogs& dialogs, QWidget* parent) : QWidget(parent) {
    auto* layout = row_layout(this);
    const QString plain = QStringLiteral("vazio: HTTP sem criptografia");
    cert_var = path_field(this, 20, plain);
    cert_var->setToolTip(QStringLiteral(
        "Certificado PEM (openssl req -x509 ...); com a chave, o servidor usa HTTPS"));
    key_var = path_field(this, 20, plain);
    key_var->setToolTip(QStringLiteral("Chave privada PEM do certificado, sem senha"));
    cert_btn = picker_button(this, dialogs, cert_var);
    key_btn = picker_button(this, dialogs, key_var);
    add_labelled(layout, this, QStringLiteral("Certificado:"), cert_var, 1);
    layout->addWidget(cert_btn);
    layout->addSpacing(10);
    add_labelled(layout, this, QStringLiteral("Chave:"), key_var, 1);
    layout->addWidget(key_btn);
    // Qt's default order follows creation, which would visit both fields before either button;
    // these pairs put each button right after its field.
    setTabOrder(cert_var, cert_btn);
    setTabOrder(cert_btn, key_var);
    setTabOrder(key_var, key_btn);
}

// These two ends must match the setTabOrder chain above, so that a caller can link the row to its
// neighbours.
QWidget* ServerTlsFields::first_in_tab_order() const { return cert_var; }
QWidget* ServerTlsFields::last_in_tab_order() const { return key_btn; }

ClientTlsFields::ClientTlsFields(Dialogs& dialogs, QWidget* parent) : QWidget(parent) {
    auto* layout = row_layout(this);
    ca_var = path_field(this, 20, QStringLiteral("vazio: certificados do sistema"));
    ca_var->setToolTip(
        QStringLiteral("Confiar neste certificado PEM em vez dos certificados do sistema"));
    pin_var = path_field(this, 20, QStringLiteral("sha256//... (do servidor)"));
    pin_var->setToolTip(QStringLiteral(
        "Aceitar o servidor cuja chave publica tem este SHA-256, mesmo autoassinado"));
    ca_btn = picker_button(this, dialogs, ca_var);
    add_labelled(layout, this, QStringLiteral("Certificado confiavel:"), ca_var, 1);
    layout->addWidget(ca_btn);
    layout->addSpacing(10);
    add_labelled(layout, this, QStringLiteral("Pin:"), pin_var, 1);
    setTabOrder(ca_var, ca_btn);
    setTabOrder(ca_btn, pin_var);
}

QWidget* ClientTlsFields::first_in_tab_order() const { return ca_var; }
QWidget* ClientTlsFields::last_in_tab_order() const { return pin_var; }

}  // namespace velkaro
