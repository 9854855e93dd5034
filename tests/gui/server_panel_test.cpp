/*
 * Drives a server panel through its fields and buttons and checks the status, log, addresses and
 * error boxes it shows. Panel tests get a fresh fixture whose dialogs are recorded instead of
 * shown; most press start, look at the panel and its server_instance, then stop. SERVER_STATE is
 * shared by the whole process, so its log queue is emptied during setup and its folder carries
 * over from one test to the next. Lines the panel writes itself appear at once, while lines logged
 * through SERVER_STATE wait for a poll, so the order of calls decides the order in the log. The
 * closing test needs no widget and checks the address helpers.
 */
#include "gui/server_panel.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "client/http_session.h"
#include "common/constants.h"
#include "server/server_state.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

namespace velkaro::testing {
namespace {

// Host, token and folder are valid from the start, so a test that starts a server only has to set
// a free port.
class ServerPanelTest : public ::testing::Test {
  protected:
    ServerPanelTest() {
        SERVER_STATE.log_queue.take_all();  // lines of earlier tests in this process
        panel_.server_host_var->setText(QStringLiteral("127.0.0.1"));
        panel_.server_token_var->setText(QStringLiteral("segredo-de-teste"));
        panel_.server_dir_var->setText(QString::fromStdString(dir_.path().string()));
    }

    // A click is ignored by a disabled button, so tests that want the refusal behind a disabled
    // button call start_server() or stop_server() directly.
    void press_start() { QTest::mouseClick(panel_.start_btn, Qt::LeftButton); }
    void press_stop() { QTest::mouseClick(panel_.stop_btn, Qt::LeftButton); }

    // The one error box the last press showed, without its fixed first line.
    QString start_error() {
        // ASSERT_EQ cannot be used in a function that returns a value, so the size is only
        // expected here and the empty case returns before back() is reached.
        EXPECT_EQ(dialogs_.boxes.size(), 1u);
        if (dialogs_.boxes.empty()) return {};
        const RecordingDialogs::Box box = dialogs_.boxes.back();
        // Cleared after the copy, so that the next press in a loop is again expected to leave
        // exactly one box.
        dialogs_.boxes.clear();
        EXPECT_EQ(box.kind, QStringLiteral("error"));
        EXPECT_EQ(box.title, QStringLiteral("Erro"));
        const QString head = QStringLiteral("Nao foi possivel iniciar o servidor:\n");
        EXPECT_TRUE(box.text.startsWith(head)) << box.text.toStdString();
        // What remains is the reason alone, for example "Informe o host".
        return box.text.mid(head.size());
    }

    TempDir dir_;
    RecordingDialogs dialogs_;
    // Declared last because it is built with dialogs_ and destroyed first, while the dialogs and
    // the temporary folder still exist.
    ServerPanel panel_{dialogs_};
};

// The running server's URLs are shown as selectable text, and "Abrir Pasta" opens final/.
TEST_F(ServerPanelTest, AddressesOfTheRunningServerAndItsFinalFolder) {
    const int port = free_port();
    panel_.server_port_var->setText(QString::number(port));
    EXPECT_FALSE(panel_.server_urls_var->text().contains(QStringLiteral("http://")));
    EXPECT_EQ(panel_.local_url(), QString());
    // Nothing has arrived yet: a warning names the folder, nothing is opened.
    QTest::mouseClick(panel_.open_dir_btn, Qt::LeftButton);
    // Must stop the test on failure, since boxes[0] is read next.
    ASSERT_EQ(dialogs_.boxes.size(), 1u);
    EXPECT_EQ(dialogs_.boxes[0].kind, QStringLiteral("warning"));
    EXPECT_TRUE(dialogs_.opened_folders.isEmpty());
    // Without this the warning would still be there when the start below is checked for boxes.
    dialogs_.boxes.clear();

    press_start();
    ASSERT_TRUE(dialogs_.boxes.empty());
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    EXPECT_EQ(panel_.server_urls_var->text(), url);
    EXPECT_TRUE(panel_.server_urls_var->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(panel_.local_url(), url);

    // The test makes the folder itself instead of uploading something; its existence is enough for
    // the same click to open it.
    std::filesystem::create_directories(dir_ / "final");
    QTest::mouseClick(panel_.open_dir_btn, Qt::LeftButton);
    EXPECT_TRUE(dialogs_.boxes.empty());
    EXPECT_EQ(dialogs_.opened_folders,
              QStringList{QString::fromStdString((dir_ / "final").string())});

    press_stop();
    EXPECT_EQ(panel_.local_url(), QString());
    EXPECT_FALSE(panel_.server_urls_var->text().contains(QStringLiteral("http://")));
}

TEST_F(ServerPanelTest, StartsWithTheDefaults) {
    // The fixture has already overwritten the fields of panel_, so the defaults can only be seen
    // on a second panel.
    ServerPanel fresh(dialogs_);
    EXPECT_EQ(fresh.server_host_var->text(), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(fresh.server_port_var->text(), QStringLiteral("8000"));
    EXPECT_EQ(fresh.server_token_var->text().toStdString(), DEFAULT_TOKEN);
    EXPECT_EQ(fresh.server_token_var->echoMode(), QLineEdit::Password);
    EXPECT_EQ(fresh.server_dir_var->text().toStdString(), (APP_DIR / "ostrivel_data").string());
    EXPECT_EQ(fresh.server_status_var->text(), QStringLiteral("Status: parado"));
    EXPECT_EQ(fresh.server_instance, nullptr);
}

TEST_F(ServerPanelTest, StartAndStopShowStatusAndLogInOrder) {
    // With port 40321 the field holds " +040321 " and the address in the status must still end in
    // 40321.
    const int port = free_port();
    // Blanks, a sign and leading zeros are read away; the status shows the number.
    panel_.server_port_var->setText(QStringLiteral(" +0%1 ").arg(port));
    const QString address = QStringLiteral("http://127.0.0.1:%1").arg(port);

    press_stop();  // before any start: nothing at all
    EXPECT_EQ(panel_.server_status_var->text(), QStringLiteral("Status: parado"));
    EXPECT_TRUE(panel_.server_log->toPlainText().isEmpty());

    press_start();
    EXPECT_TRUE(dialogs_.boxes.empty());
    ASSERT_NE(panel_.server_instance, nullptr);
    EXPECT_TRUE(panel_.server_instance->running());
    EXPECT_EQ(panel_.server_status_var->text(), "Status: rodando em " + address);
    // Only the panel's own line is there so far; the server's stamped lines are still queued and
    // turn up after the poll further down.
    EXPECT_EQ(log_lines(panel_.server_log), QStringList{"Servidor iniciado com sucesso."});

    HttpSession session;
    // A real request shows that the port answers, which the status text alone would not prove.
    EXPECT_EQ(session.get(address.toStdString() + "/health", {}, {}, HttpLimits{}).status, 200);

    press_stop();
    EXPECT_EQ(panel_.server_status_var->text(), QStringLiteral("Status: parado"));
    // An already stopped server: the button is off; the operation writes the panel's line
    // again, no stamped one.
    EXPECT_FALSE(panel_.stop_btn->isEnabled());
    panel_.stop_server();
    panel_._poll_server_logs();
    const QStringList lines = log_lines(panel_.server_log);
    // Three lines the panel wrote at once (one start, two stops) come before three stamped ones
    // that waited in the queue for this poll. That is why "Servidor iniciado em" stands below
    // "Servidor parado.", and why the second stop adds only one line.
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Servidor iniciado com sucesso."));
    EXPECT_EQ(lines[1], QStringLiteral("Servidor parado."));
    EXPECT_EQ(lines[2], QStringLiteral("Servidor parado."));
    EXPECT_EQ(unstamped(lines[3]), "Servidor iniciado em " + address);
    EXPECT_EQ(unstamped(lines[4]), "Pasta base: " + QString::fromStdString(dir_.path().string()));
    EXPECT_EQ(unstamped(lines[5]), QStringLiteral("Servidor parado"));

    // The address is free again for the next start.
    press_start();
    EXPECT_TRUE(dialogs_.boxes.empty());
    EXPECT_TRUE(panel_.server_instance->running());
    press_stop();
}

TEST_F(ServerPanelTest, TheShippedTokenStartsWithAWarning) {
    panel_.server_port_var->setText(QString::number(free_port()));
    // The blanks around the token check that it is compared with the default after trimming;
    // otherwise padding would hide the warning.
    panel_.server_token_var->setText(QString::fromStdString(" " + DEFAULT_TOKEN + " "));
    press_start();
    EXPECT_TRUE(dialogs_.boxes.empty());
    ASSERT_NE(panel_.server_instance, nullptr);
    EXPECT_TRUE(panel_.server_instance->running());
    // The log has two entries: the adjacent literals join into one warning line, which must follow
    // the success line.
    EXPECT_EQ(log_lines(panel_.server_log),
              (QStringList{"Servidor iniciado com sucesso.",
                           "AVISO: o servidor usa o token padrao, que qualquer copia do programa "
                           "conhece. Troque-o "
                           "por um token proprio e use o mesmo no cliente."}));
    press_stop();
}

TEST_F(ServerPanelTest, BadFieldsAreRefusedBeforeAnythingStarts) {
    struct Case {
        const char* host;
        const char* port;
        const char* token;
        const char* dir;
        const char* message;
    };
    // After the first row only one field is wrong in each, so the message can only come from that
    // field. "+0080" reads as 80, which lets the blank host be reported. 0 and 65536 sit just
    // outside the range, and the twenty-digit number, too large for 64 bits, must still count as
    // out of range and be quoted digit for digit.
    const Case cases[] = {
        // The port is read first, so its error wins over an empty host.
        {"", "80a", "t", "d", "Numero inteiro invalido: '80a'"},
        {"h", "  ", "t", "d", "Numero inteiro invalido: ''"},
        {"h", "1.5", "t", "d", "Numero inteiro invalido: '1.5'"},
        {" ", "+0080", "t", "d", "Informe o host"},
        {"h", "80", " ", "d", "Informe o token"},
        {"h", "80", "t", "  ", "Informe a pasta base"},
        {"h", "0", "t", "d", "Porta fora do intervalo permitido (1 a 65535): 0"},
        {"h", "-1", "t", "d", "Porta fora do intervalo permitido (1 a 65535): -1"},
        {"h", "65536", "t", "d", "Porta fora do intervalo permitido (1 a 65535): 65536"},
        {"h", "99999999999999999999", "t", "d",
         "Porta fora do intervalo permitido (1 a 65535): 99999999999999999999"},
    };
    // An earlier test may have left any folder here, so the check compares before with after
    // instead of expecting a fixed value.
    const std::filesystem::path base_before = SERVER_STATE.base_dir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        panel_.server_host_var->setText(QString::fromUtf8(c.host));
        panel_.server_port_var->setText(QString::fromUtf8(c.port));
        panel_.server_token_var->setText(QString::fromUtf8(c.token));
        panel_.server_dir_var->setText(QString::fromUtf8(c.dir));
        press_start();
        EXPECT_EQ(start_error(), QString::fromUtf8(c.message));
    }
    // A refused field leaves no server object at all, unlike a failed bind, which leaves one that
    // is not running.
    EXPECT_EQ(panel_.server_instance, nullptr);
    EXPECT_EQ(panel_.server_status_var->text(), QStringLiteral("Status: parado"));
    EXPECT_TRUE(panel_.server_log->toPlainText().isEmpty());
    EXPECT_EQ(SERVER_STATE.base_dir(), base_before);
}

TEST_F(ServerPanelTest, ABindFailureIsShownAndLeavesStatusAndLogAlone) {
    // Keeps the port occupied until the end of the test, so the panel's own bind to it has to
    // fail.
    LoopbackSocket holder;
    holder.listen();
    panel_.server_port_var->setText(QString::number(holder.port()));
    press_start();
    const QString error = start_error();
    EXPECT_FALSE(error.isEmpty());
    // Only a fragment of the system's message is compared, as the text around it is not the
    // panel's.
    EXPECT_TRUE(error.contains(QStringLiteral("in use"))) << error.toStdString();
    // The object survives the failed bind, so a non-null server_instance does not mean a server is
    // up; running() has to be asked too.
    ASSERT_NE(panel_.server_instance, nullptr);
    EXPECT_FALSE(panel_.server_instance->running());
    EXPECT_EQ(panel_.server_status_var->text(), QStringLiteral("Status: parado"));
    // The failed start still handed its folder to the server state.
    EXPECT_EQ(SERVER_STATE.base_dir(), dir_.path());

    // Nothing runs, so the button is off; the operation itself, on an object whose bind failed,
    // writes the panel's line and nothing stamped.
    EXPECT_FALSE(panel_.stop_btn->isEnabled());
    panel_.stop_server();
    panel_._poll_server_logs();
    // A single line also shows that the failed start itself logged nothing, neither directly nor
    // through the queue.
    EXPECT_EQ(log_lines(panel_.server_log), QStringList{"Servidor parado."});
    EXPECT_EQ(panel_.server_status_var->text(), QStringLiteral("Status: parado"));
}

TEST_F(ServerPanelTest, ASecondStartWhileRunningIsRefused) {
    const int port = free_port();
    panel_.server_port_var->setText(QString::number(port));
    press_start();
    ASSERT_TRUE(dialogs_.boxes.empty());
    // Remembered to show later that the refused start left this very object in place instead of
    // replacing it.
    EmbeddedHttpServer* running = panel_.server_instance.get();

    // The second attempt gets a different folder and a free port, so only the running server can
    // be the reason for the refusal, and new values leaking through would show in base_dir() or
    // the status.
    TempDir other;
    panel_.server_dir_var->setText(QString::fromStdString(other.path().string()));
    panel_.server_port_var->setText(QString::number(free_port()));
    // The button is off while the server runs; the operation still refuses a second server.
    EXPECT_FALSE(panel_.start_btn->isEnabled());
    panel_.start_server();
    const QString error = start_error();
    EXPECT_TRUE(error.startsWith(
        QStringLiteral("O servidor ja esta rodando em http://127.0.0.1:%1").arg(port)))
        << error.toStdString();
    EXPECT_EQ(panel_.server_instance.get(), running);
    EXPECT_TRUE(running->running());
    // The refusal comes before the folder is handed over, a step that a failed bind has already
    // passed.
    EXPECT_EQ(SERVER_STATE.base_dir(), dir_.path());
    EXPECT_EQ(panel_.server_status_var->text(),
              QStringLiteral("Status: rodando em http://127.0.0.1:%1").arg(port));
    EXPECT_EQ(log_lines(panel_.server_log), QStringList{"Servidor iniciado com sucesso."});
    press_stop();
}

TEST_F(ServerPanelTest, ChooseFolderFillsTheFieldOnlyWhenOneWasChosen) {
    const QString before = panel_.server_dir_var->text();
    // A null string plays the part of a dialog closed without a choice; the field must keep its
    // text.
    dialogs_.folder_to_pick = QString();
    QTest::mouseClick(panel_.choose_btn, Qt::LeftButton);
    EXPECT_EQ(panel_.server_dir_var->text(), before);
    dialogs_.folder_to_pick = QStringLiteral("/srv/recebidos");
    QTest::mouseClick(panel_.choose_btn, Qt::LeftButton);
    EXPECT_EQ(panel_.server_dir_var->text(), QStringLiteral("/srv/recebidos"));
}

TEST_F(ServerPanelTest, PollingMovesQueuedLinesInOrderAndKeepsRunning) {
    // Run before anything is logged, so this direct call cannot be what moves the fifty lines
    // below.
    panel_._poll_server_logs();
    for (int i = 0; i < 50; ++i) SERVER_STATE.log(std::to_string(i));
    // No direct call: the timer scheduled by the first run picks them up.
    ASSERT_TRUE(wait_until([this] { return log_lines(panel_.server_log).size() == 50; }));
    const QStringList lines = unstamped_lines(panel_.server_log);
    // Indexing is in range because the wait above has already required fifty lines.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], QString::number(i));
    SERVER_STATE.log("depois");
    // A line logged after the first batch needs yet another run, so this shows that polling goes
    // on.
    ASSERT_TRUE(wait_until([this] { return log_lines(panel_.server_log).size() == 51; }));
}

}  // namespace
}  // namespace velkaro::testing

namespace velkaro::testing {
namespace {

// The machine's addresses are passed in, so the table gives the same result on any computer.
TEST(ReceivingUrls, ReadyUrlsForEachKindOfHost) {
    const std::vector<std::string> two = {"192.168.0.10", "10.1.2.3"};
    struct Case {
        std::string host;
        std::vector<std::string> addresses;
        std::vector<std::string> urls;
        std::string local;
    };
    const Case cases[] = {
        {"0.0.0.0",
         two,
         {"http://192.168.0.10:8000", "http://10.1.2.3:8000"},
         "http://127.0.0.1:8000"},
        {"0.0.0.0", {}, {"http://127.0.0.1:8000"}, "http://127.0.0.1:8000"},
        {"127.0.0.1", two, {"http://127.0.0.1:8000"}, "http://127.0.0.1:8000"},
        {"192.168.0.10", two, {"http://192.168.0.10:8000"}, "http://192.168.0.10:8000"},
        {"::1", two, {"http://[::1]:8000"}, "http://[::1]:8000"},
        {"::", two, {"http://[::]:8000"}, "http://[::1]:8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(receiving_urls(c.host, 8000, c.addresses), c.urls);
        EXPECT_EQ(url_for_this_machine(c.host, 8000), c.local);
    }
    for (const std::string& address : machine_ipv4_addresses()) {
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    }
}

}  // namespace
}  // namespace velkaro::testing
