// The panels' HTTPS fields, offscreen, wired to a real server and a real client on loopback.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "client/client_state.h"
#include "client/http_session.h"
#include "gui/client_panel.h"
#include "gui/server_panel.h"
#include "gui/tls_fields.h"
#include "server/server_state.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_server.h"

namespace velkaro::testing {
namespace {

namespace fs = std::filesystem;

// cert_ is the certificate the servers present, while other_ supplies a key and a pin that are
// well formed but belong to a different certificate.
class TlsPanels : public ::testing::Test {
  protected:
    TlsPanels() {
        SERVER_STATE.log_queue.take_all();
        cert_ = make_test_certificate(dir_ / "certs");
        other_ = make_test_certificate(dir_ / "certs", "outra-maquina");
    }

    // Declared first, so the folder exists before the certificates are written into it and
    // outlasts the other members.
    TempDir dir_;
    RecordingDialogs dialogs_;
    TestCertificate cert_;
    TestCertificate other_;
};

TEST_F(TlsPanels, ServerPanelServesHttpsWithTheChosenCertificateAndShowsItsPin) {
    ServerPanel panel(dialogs_);
    EXPECT_TRUE(panel.tls_fields->cert_var->text().isEmpty());  // plain HTTP unless chosen
    EXPECT_TRUE(panel.tls_fields->key_var->text().isEmpty());
    // The same port is used for every attempt, so the successful start at the end also shows that
    // no refusal left it bound.
    const int port = free_port();
    panel.server_host_var->setText(QStringLiteral("127.0.0.1"));
    panel.server_port_var->setText(QString::number(port));
    panel.server_token_var->setText(QStringLiteral("segredo"));
    panel.server_dir_var->setText(qpath(dir_ / "base"));

    // Refusals first: each leaves the panel stopped, with the reason in the start error box.
    struct Refusal {
        fs::path cert;
        fs::path key;
        QString expected;
    };
    // In order: a certificate without its key, a key from the other certificate, and a certificate
    // file that does not exist.
    const std::vector<Refusal> refusals = {
        {cert_.cert, "", QStringLiteral("Informe tambem a chave TLS")},
        {cert_.cert, other_.key, QStringLiteral("The certificate and the given key do not match.")},
        {dir_ / "nao-existe.crt", cert_.key, QStringLiteral("No such file or directory")},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.expected.toStdString());
        // An empty path stands for a field left blank. Both fields are set each time, so nothing
        // from the previous case lingers.
        panel.tls_fields->cert_var->setText(r.cert.empty() ? QString() : qpath(r.cert));
        panel.tls_fields->key_var->setText(r.key.empty() ? QString() : qpath(r.key));
        QTest::mouseClick(panel.start_btn, Qt::LeftButton);
        ASSERT_EQ(dialogs_.boxes.size(), 1u);
        EXPECT_EQ(dialogs_.boxes[0].kind, QStringLiteral("error"));
        EXPECT_TRUE(dialogs_.boxes[0].text.contains(r.expected))
            << dialogs_.boxes[0].text.toStdString();
        dialogs_.boxes.clear();
        EXPECT_EQ(panel.server_status_var->text(), QStringLiteral("Status: parado"));
        // A refusal may leave no server object or one that is not running; both count as stopped.
        EXPECT_FALSE(panel.server_instance && panel.server_instance->running());
    }

    // The pickers fill the fields.
    dialogs_.files_to_pick = {qpath(cert_.cert), qpath(dir_ / "ignored")};
    // Two files are on offer but the field holds one path, so it must take the first and drop
    // "ignored".
    QTest::mouseClick(panel.tls_fields->cert_btn, Qt::LeftButton);
    dialogs_.files_to_pick = {qpath(cert_.key)};
    QTest::mouseClick(panel.tls_fields->key_btn, Qt::LeftButton);
    EXPECT_EQ(panel.tls_fields->cert_var->text(), qpath(cert_.cert));
    EXPECT_EQ(panel.tls_fields->key_var->text(), qpath(cert_.key));

    QTest::mouseClick(panel.start_btn, Qt::LeftButton);
    EXPECT_TRUE(dialogs_.boxes.empty());
    const QString address = QStringLiteral("https://127.0.0.1:%1").arg(port);
    EXPECT_EQ(panel.server_status_var->text(), "Status: rodando em " + address);
    // Polled by hand so that queued lines are in the log before it is searched.
    panel._poll_server_logs();
    EXPECT_TRUE(panel.server_log->toPlainText().contains(
        QString::fromStdString("Pin da chave publica do certificado: " + cert_.pin)));

    HttpSession session;
    // The certificate is self-signed, so it has to be named as trusted itself for the request to
    // pass verification.
    session.set_tls_trust({cert_.cert.string(), ""});
    EXPECT_EQ(session.get(address.toStdString() + "/health", {}, {}, HttpLimits{}).status, 200);

    // Shown as HTTPS everywhere a sender looks: the addresses, this machine's URL, and the pin
    // beside the status, with a button that copies it.
    EXPECT_EQ(panel.server_urls_var->text(), address);
    EXPECT_EQ(panel.local_url(), address);
    EXPECT_EQ(panel.running_pin(), QString::fromStdString(cert_.pin));
    // isHidden() is used because the panel is never shown: isVisible() would be false for its
    // children in any case, while isHidden() tells whether the widget itself was hidden.
    EXPECT_FALSE(panel.server_pin_var->isHidden());
    EXPECT_FALSE(panel.copy_pin_btn->isHidden());
    EXPECT_TRUE(panel.server_pin_var->text().contains(QString::fromStdString(cert_.pin)));
    QTest::mouseClick(panel.copy_pin_btn, Qt::LeftButton);
    // The label may carry other text around the pin, but the clipboard must hold the pin and
    // nothing else.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(cert_.pin));
    panel.stop_server();
    EXPECT_TRUE(panel.server_pin_var->isHidden());
    EXPECT_TRUE(panel.copy_pin_btn->isHidden());
    EXPECT_EQ(panel.running_pin(), QString());
}

class TlsClientPanel : public TlsPanels {
  protected:
    TlsClientPanel()
        : journal_(std::make_shared<ClientStateManager>(dir_ / "client_upload_state.json")),
          panel_(journal_, dialogs_) {
        // 1536 KiB with a chunk size of 1 MiB makes two chunks, a full one and one of 512 KiB, so
        // an upload also covers a short last chunk.
        write_file(dir_ / "a.bin", pattern_bytes(1536 * 1024, 3));
        panel_.client_token_var->setText(QStringLiteral("tok"));
        panel_.chunk_var->setText(QStringLiteral("1"));
    }
    // This body runs before the members are destroyed, so workers have finished by the time the
    // panel and its journal go away.
    ~TlsClientPanel() override {
        EXPECT_TRUE(wait_until([this] { return panel_.active_workers() == 0; }));
    }

    // Waits for a box, an enabled upload button and no active workers together, because a box
    // alone does not mean that the next press would be accepted. If the wait runs out with no box,
    // an empty one is returned and the caller's checks on its text fail.
    RecordingDialogs::Box press_and_wait(QPushButton* button) {
        // A box left from an earlier press would otherwise satisfy the wait at once.
        dialogs_.boxes.clear();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(wait_until([this] {
            return !dialogs_.boxes.empty() && panel_.upload_btn->isEnabled() &&
                   panel_.active_workers() == 0;
        }));
        return dialogs_.boxes.empty() ? RecordingDialogs::Box{} : dialogs_.boxes.back();
    }

    // Must stay above panel_: members are built in declaration order, and the panel's constructor
    // receives this pointer.
    std::shared_ptr<ClientStateManager> journal_;
    ClientPanel panel_;
};

TEST_F(TlsClientPanel, TrustsTheChosenCertificateOrPinAndUploadsOverHttps) {
    TestServer server("tok", TlsFiles{cert_.cert.string(), cert_.key.string()});
    panel_.client_url_var->setText(QString::fromStdString(server.url()));
    EXPECT_TRUE(panel_.tls_fields->ca_var->text().isEmpty());  // the system's store by default
    EXPECT_TRUE(panel_.tls_fields->pin_var->text().isEmpty());

    // The system's store does not know the certificate: the library says why.
    RecordingDialogs::Box box = press_and_wait(panel_.test_btn);
    EXPECT_EQ(box.kind, QStringLiteral("error"));
    EXPECT_TRUE(box.text.contains(QStringLiteral("self-signed certificate")))
        << box.text.toStdString();

    dialogs_.files_to_pick = {qpath(cert_.cert)};
    QTest::mouseClick(panel_.tls_fields->ca_btn, Qt::LeftButton);
    EXPECT_EQ(panel_.tls_fields->ca_var->text(), qpath(cert_.cert));
    // Same button and same URL as in the failed attempt, so the chosen certificate is the only
    // thing that can have changed the outcome.
    box = press_and_wait(panel_.test_btn);
    EXPECT_EQ(box.text,
              QStringLiteral("Servidor respondeu com sucesso.\nToken aceito pelo servidor."));

    // A pin alone, and a queue that arrives identical.
    panel_.tls_fields->ca_var->clear();
    // The certificate field was emptied first, so only the pin can make the connection acceptable.
    // The blanks around it must be tolerated.
    panel_.tls_fields->pin_var->setText(QString::fromStdString(" " + cert_.pin + " "));
    panel_.add_paths({qpath(dir_ / "a.bin")});
    box = press_and_wait(panel_.upload_btn);
    EXPECT_EQ(box.text, QStringLiteral("Fila concluida com sucesso.")) << box.text.toStdString();
    std::vector<fs::path> finished;
    // Searched recursively so that the test does not depend on how folders are laid out below
    // final/.
    for (const auto& e : fs::recursive_directory_iterator(server.base_dir() / "final"))
        if (e.is_regular_file()) finished.push_back(e.path());
    ASSERT_EQ(finished.size(), 1u);
    // Compares the whole content, which shows that the two chunks were joined in the right order.
    EXPECT_EQ(read_file(finished[0]), read_file(dir_ / "a.bin"));
}

TEST_F(TlsClientPanel, WrongPinFailsTheQueueBeforeAnyChunk) {
    TestServer server("tok", TlsFiles{cert_.cert.string(), cert_.key.string()});
    panel_.client_url_var->setText(QString::fromStdString(server.url()));
    // A valid pin for the wrong key: it passes as a value and fails only when the server presents
    // its certificate.
    panel_.tls_fields->pin_var->setText(QString::fromStdString(other_.pin));
    panel_.add_paths({qpath(dir_ / "a.bin")});
    const RecordingDialogs::Box box = press_and_wait(panel_.upload_btn);
    EXPECT_EQ(box.kind, QStringLiteral("error"));
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("Falha na fila:\n")));
    EXPECT_TRUE(box.text.contains(QStringLiteral("public key does not match pinned public key")))
        << box.text.toStdString();
    // Advice first, in one sentence of our own.
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("Falha na fila:\nCertificado nao confiavel: ")))
        << box.text.toStdString();
    EXPECT_EQ(panel_.client_status_var->text(), QStringLiteral("Status: erro na fila"));
    // The server's own log is the witness here, independent of what the client panel reports.
    for (const std::string& line : server.take_log())
        EXPECT_EQ(line.find("Chunk recebido"), std::string::npos);
    // The folder may be missing or empty. The existence test has to come first, because is_empty()
    // throws for a path that does not exist.
    EXPECT_FALSE(fs::exists(server.base_dir() / "final") &&
                 !fs::is_empty(server.base_dir() / "final"));

    // A pin that is no pin is refused at once, in the same box.
    panel_.tls_fields->pin_var->setText(QStringLiteral("sha256//curto="));
    // The text has the right prefix but is far too short for a SHA-256 value, which takes 44
    // characters in Base64. The message directly after the heading names the pin, not an untrusted
    // certificate.
    const RecordingDialogs::Box bad = press_and_wait(panel_.upload_btn);
    EXPECT_TRUE(
        bad.text.startsWith(QStringLiteral("Falha na fila:\nPin invalido: 'sha256//curto='")))
        << bad.text.toStdString();
}

}  // namespace
}  // namespace velkaro::testing
