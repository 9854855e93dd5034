#pragma once

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace velkaro {

class Dialogs;

// The HTTPS choices of the server panel on one row: its certificate and private key files.
// Both empty: plain HTTP.
class ServerTlsFields : public QWidget {
  public:
    ServerTlsFields(Dialogs& dialogs, QWidget* parent);

    QLineEdit* cert_var;
    QPushButton* cert_btn;
    QLineEdit* key_var;
    QPushButton* key_btn;

    QWidget* first_in_tab_order() const;
    QWidget* last_in_tab_order() const;
};

// The HTTPS choices of the client panel on one row: a certificate to trust instead of the
// system's store, and the server's public key pin ("sha256//..."). Both empty: the system's store.
class ClientTlsFields : public QWidget {
  public:
    ClientTlsFields(Dialogs& dialogs, QWidget* parent);

    QLineEdit* ca_var;
    QPushButton* ca_btn;
    QLineEdit* pin_var;

    QWidget* first_in_tab_order() const;
    QWidget* last_in_tab_order() const;
};

}  // namespace velkaro
