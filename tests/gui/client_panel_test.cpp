/*
 * Drives the client's upload panel much as a user would, with clicks, a key press and file drops,
 * and reads the outcome back from its labels, its log and the message boxes that the recording
 * dialogs collect. Connection tests and upload runs are carried on by workers, so a test starts
 * one, waits until a widget or a box shows the awaited state, and only then checks the rest. Local
 * servers, mostly with one fixed reply, steer the panel into a chosen outcome. Recorded boxes pile
 * up until a test clears them, and the fixture needs a live panel when it is torn down.
 */
#include "gui/client_panel.h"

#include <gtest/gtest.h>

#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <cmath>
#include <limits>
#include <memory>

#include "client/client_state.h"
#include "client/protocol_client.h"
#include "common/constants.h"
#include "gui/file_queue_list.h"
#include "gui/progress_bar.h"
#include "gui/progress_text.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro::testing {
namespace {

// Gives each test its own folder, journal, dialogs and panel, so no queue, log line or box carries
// over from one test to the next.
class ClientPanelTest : public ::testing::Test {
  protected:
    // dialogs_ is missing from the list but is still built before panel_, because members are
    // initialised in the order they are declared. The panel can therefore be handed a finished
    // dialogs object.
    ClientPanelTest()
        : journal_(std::make_shared<ClientStateManager>(dir_ / "client_upload_state.json")),
          panel_(std::make_unique<ClientPanel>(journal_, dialogs_)) {}

    // This dereferences panel_, so a test that destroys the panel itself has to put a new one in
    // its place before it ends.
    ~ClientPanelTest() override {
        // Workers call into the panel; let every one of them finish before it goes.
        EXPECT_TRUE(wait_until([this] { return panel_->active_workers() == 0; }));
    }

    // Creates the file first and then returns its path, so a queued entry names something a run
    // can really open and hash. The folder is the one that also holds the journal.
    QString file(const std::string& name, size_t size) {
        write_file(dir_ / name, pattern_bytes(size));
        return QString::fromStdString((dir_ / name).string());
    }

    // Leaves the token field alone, so a run started after this uses the token the panel was built
    // with. The chunk is given as the text a user would type, in megabytes.
    void set_fields(const std::string& url, const QString& chunk = QStringLiteral("1")) {
        panel_->client_url_var->setText(QString::fromStdString(url));
        panel_->chunk_var->setText(chunk);
    }

    // Presses the button and waits until the run has ended (the button is enabled again).
    void run_queue() {
        // The wait below depends on this click disabling the button before it returns. If the
        // button stayed enabled, the condition would already hold and the run would look finished
        // at once.
        QTest::mouseClick(panel_->upload_btn, Qt::LeftButton);
        // A failed ASSERT returns from this helper only. The calling test carries on, so it still
        // has to check for itself that the expected boxes and log lines are there.
        ASSERT_TRUE(wait_until([this] { return panel_->upload_btn->isEnabled(); }));
    }

    // Presses "Testar Conexao" and waits for the test's box.
    RecordingDialogs::Box run_connection_test(const std::string& url) {
        // The wait ends as soon as one box is recorded, so boxes left from an earlier step must be
        // cleared before calling this. Otherwise the old box would be returned as the new answer.
        panel_->client_url_var->setText(QString::fromStdString(url));
        QTest::mouseClick(panel_->test_btn, Qt::LeftButton);
        EXPECT_TRUE(wait_until([this] { return !dialogs_.boxes.empty(); }));
        // After a timeout the list is empty and back() would be undefined, so a blank box is
        // returned and the caller's own comparisons fail instead.
        return dialogs_.boxes.empty() ? RecordingDialogs::Box{} : dialogs_.boxes.back();
    }

    // The order of these members matters. Each is built from those above it, and destruction runs
    // the other way: the panel goes first, while the dialogs it refers to, the journal and the
    // folder still exist.
    TempDir dir_;
    std::shared_ptr<ClientStateManager> journal_;
    RecordingDialogs dialogs_;
    std::unique_ptr<ClientPanel> panel_;
};

// Each text ends in one of three ways: a size and no warning, the warning for numbers that are not
// positive, or the one for sizes whose byte count does not fit in 64 bits.
TEST(ChunkText, AcceptsOnlyPositiveWholeNumbersWhoseByteSizeFits) {
    const QString not_positive = QStringLiteral("Chunk deve ser inteiro maior que zero.");
    // The largest chunk whose size in bytes still fits a signed 64-bit number. It comes to
    // 8796093022207: times 1048576 that is just under 2^63, while 8796093022208 is 2^43 and would
    // give exactly 2^63, one more than the type can hold.
    const long long max_mb = std::numeric_limits<long long>::max() / (1024 * 1024);
    struct Case {
        const char* text;
        long long mb;  // 0: refused
        bool too_large;
    };
    // Blanks around the number, a plus sign and leading zeros are accepted, but a blank between
    // digits is not. The long negative number does not fit 64 bits either, yet it must be refused
    // as not positive rather than as too large.
    const Case cases[] = {
        {"0", 0, false},
        {"-1", 0, false},
        {"1.5", 0, false},
        {"abc", 0, false},
        {"", 0, false},
        {"  ", 0, false},
        {"-0", 0, false},
        {"+", 0, false},
        {"4 4", 0, false},
        {"-99999999999999999999", 0, false},
        {" 4 ", 4, false},
        {"+4", 4, false},
        {"\t0004\n", 4, false},
        {"8796093022207", max_mb, false},
        {"8796093022208", 0, true},
        {"99999999999999999999999", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ChunkSizeCheck check = check_chunk_text(QString::fromUtf8(c.text));
        EXPECT_EQ(check.chunk_mb, c.mb);
        if (c.mb > 0) {
            EXPECT_TRUE(check.warning.isEmpty());
        } else if (c.too_large) {
            EXPECT_TRUE(check.warning.contains(QStringLiteral("64 bits")))
                << check.warning.toStdString();
            // The warning has to name the limit itself, so the user learns which value would still
            // be accepted.
            EXPECT_TRUE(check.warning.contains(QString::number(max_mb)));
        } else {
            EXPECT_EQ(check.warning, not_positive);
        }
    }
}

// Nothing is typed or clicked first, so these are the values the constructor alone puts in place.
// Later tests build on them, for instance when they leave the token as it is.
TEST_F(ClientPanelTest, StartsWithTheDefaults) {
    EXPECT_EQ(panel_->client_url_var->text().toStdString(), DEFAULT_SERVER_URL);
    EXPECT_EQ(panel_->client_token_var->text().toStdString(), DEFAULT_TOKEN);
    EXPECT_EQ(panel_->client_token_var->echoMode(), QLineEdit::Password);
    EXPECT_EQ(panel_->chunk_var->text(), QStringLiteral("2"));
    EXPECT_EQ(panel_->client_status_var->text(), QStringLiteral("Status: aguardando"));
    EXPECT_EQ(panel_->file_progress_label->text(), QStringLiteral("Nenhum upload iniciado"));
    EXPECT_EQ(panel_->overall_progress_label->text(), QStringLiteral("Fila vazia"));
    EXPECT_EQ(panel_->files_listbox->selectionMode(), QAbstractItemView::ExtendedSelection);
}

// In the first three cases the fields checked later are wrong as well, so the warning that appears
// shows which check comes first. The second case has a blank URL, no token and a bad chunk, and
// only the URL may be mentioned.
TEST_F(ClientPanelTest, InputWarningsComeInOrderAndStartNothing) {
    const QString a = file("a.bin", 10);
    struct Case {
        bool with_files;
        const char* url;
        const char* token;
        const char* chunk;
        const char* warning;
    };
    const Case cases[] = {
        {false, "", "", "x", "Adicione um ou mais arquivos."},
        {true, " \t ", "", "x", "Informe a URL do servidor."},
        {true, "http://127.0.0.1:1", "  ", "x", "Informe o token."},
        {true, "http://127.0.0.1:1", "t", "1.5", "Chunk deve ser inteiro maior que zero."},
        {true, "http://127.0.0.1:1", "t", "0", "Chunk deve ser inteiro maior que zero."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        dialogs_.boxes.clear();
        // The queue is emptied in each round because the first case needs it empty, and the later
        // ones would otherwise try to add a file that is already there.
        panel_->clear_files();
        if (c.with_files) panel_->add_paths({a});
        panel_->client_url_var->setText(QString::fromUtf8(c.url));
        panel_->client_token_var->setText(QString::fromUtf8(c.token));
        panel_->chunk_var->setText(QString::fromUtf8(c.chunk));
        QTest::mouseClick(panel_->upload_btn, Qt::LeftButton);
        // There is no wait here: the checks run inside the click, so the box is already recorded
        // when it returns. Exactly one box also shows that checking stops at the first problem.
        ASSERT_EQ(dialogs_.boxes.size(), 1u);
        EXPECT_EQ(dialogs_.boxes[0].kind, QStringLiteral("warning"));
        EXPECT_EQ(dialogs_.boxes[0].title, QStringLiteral("Aviso"));
        EXPECT_EQ(dialogs_.boxes[0].text, QString::fromUtf8(c.warning));
    }
    EXPECT_TRUE(panel_->upload_btn->isEnabled());
    // The uploader is created only for a run that really starts, so a null pointer shows that none
    // of the refused inputs got that far.
    EXPECT_EQ(panel_->uploader, nullptr);
    EXPECT_TRUE(panel_->client_log->toPlainText().isEmpty());
    EXPECT_EQ(panel_->client_status_var->text(), QStringLiteral("Status: aguardando"));

    // "Testar Conexao" wants a URL too; one made only of slashes counts as empty.
    for (const char* url : {"", "  ", " /// "}) {
        dialogs_.boxes.clear();
        panel_->client_url_var->setText(QString::fromUtf8(url));
        panel_->test_connection();
        ASSERT_EQ(dialogs_.boxes.size(), 1u);
        EXPECT_EQ(dialogs_.boxes[0].kind, QStringLiteral("warning"));
        EXPECT_EQ(dialogs_.boxes[0].text, QStringLiteral("Informe a URL do servidor."));
    }
    // A refused input must be settled without a worker, for the connection test as well as for the
    // upload.
    EXPECT_EQ(panel_->active_workers(), 0);
}

TEST_F(ClientPanelTest, QueueListAddsRemovesDropsAndClears) {
    // A file already queued is not queued again; the log says so.
    dialogs_.files_to_pick = {"/x/a", "/x/b", "/x/c", "/x/a"};
    // The pick holds /x/a twice, so the duplicate is caught within a single choice of files and
    // not just between two. None of these paths needs to exist, since queueing them does not read
    // the files.
    panel_->add_files();
    // Before any file has been chosen there is no folder to return to, so the picker is given an
    // empty start folder.
    EXPECT_EQ(dialogs_.picker_start_dirs, QStringList{QString()});
    dialogs_.files_to_pick = {"/x/d"};
    panel_->add_files();  // opens where the last files came from
    EXPECT_EQ(dialogs_.picker_start_dirs.last(), QStringLiteral("/x"));
    EXPECT_EQ(panel_->last_folder, QStringLiteral("/x"));
    dialogs_.files_to_pick = {};
    panel_->add_files();  // choosing nothing adds nothing
    EXPECT_EQ(panel_->get_file_list(), (QStringList{"/x/a", "/x/b", "/x/c", "/x/d"}));
    EXPECT_EQ(unstamped_lines(panel_->client_log),
              QStringList{QStringLiteral("Arquivo ja esta na fila: /x/a")});

    // Rows 0 and 2 are /x/a and /x/c. Both must go in one press: if removing the first shifted the
    // second index, /x/d would be lost instead of /x/c.
    panel_->files_listbox->select_row(0);
    panel_->files_listbox->select_row(2);
    QTest::mouseClick(panel_->remove_btn, Qt::LeftButton);
    EXPECT_EQ(panel_->get_file_list(), (QStringList{"/x/b", "/x/d"}));

    // Files dropped from a file manager join the end; other URLs are left out. As in a real
    // drag, the drop follows an accepted enter.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/y/d"), QUrl("https://example.invalid/e"),
                  QUrl::fromLocalFile("/y/f")});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // The events go to the viewport because that is the child widget in which a Qt item view
    // receives its drags and drops. sendEvent handles them before it returns and does not take
    // ownership, so events on the stack are fine.
    QCoreApplication::sendEvent(panel_->files_listbox->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(panel_->files_listbox->viewport(), &drop);
    ASSERT_EQ(panel_->get_file_list(), (QStringList{"/x/b", "/x/d", "/y/d", "/y/f"}));

    // Anywhere else on the panel too.
    QMimeData more;
    more.setUrls({QUrl::fromLocalFile("/z/g")});
    QDragEnterEvent enter_panel(QPoint(5, 5), Qt::CopyAction, &more, Qt::LeftButton,
                                Qt::NoModifier);
    QCoreApplication::sendEvent(panel_.get(), &enter_panel);
    EXPECT_TRUE(enter_panel.isAccepted());
    QDropEvent drop_panel(QPointF(5, 5), Qt::CopyAction, &more, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(panel_.get(), &drop_panel);
    ASSERT_EQ(panel_->get_file_list(), (QStringList{"/x/b", "/x/d", "/y/d", "/y/f", "/z/g"}));
    // Takes /z/g, the fifth entry, out again, so that the row numbers used below refer to the four
    // files from before.
    panel_->transfers->remove_rows({4});

    // Delete removes the selection from the keyboard.
    panel_->files_listbox->clearSelection();
    // Rows 1 and 3 are now /x/d and /y/f, so /x/b and /y/d have to remain.
    panel_->files_listbox->select_row(1);
    panel_->files_listbox->select_row(3);
    QTest::keyClick(panel_->files_listbox, Qt::Key_Delete);
    EXPECT_EQ(panel_->get_file_list(), (QStringList{"/x/b", "/y/d"}));

    QTest::mouseClick(panel_->clear_btn, Qt::LeftButton);
    EXPECT_TRUE(panel_->get_file_list().isEmpty());
}

// The label, the stored value and the bar each show the same progress with a different precision,
// and values outside 0 to 100 are pulled back to the nearer end.
TEST_F(ClientPanelTest, ProgressIsClampedAndShownWithTwoDecimals) {
    panel_->set_file_progress(200.0 / 3.0, QStringLiteral("a.bin: enviado 2/3"));
    EXPECT_EQ(panel_->file_progress_label->text(), QStringLiteral("a.bin: enviado 2/3 | 66.67%"));
    EXPECT_DOUBLE_EQ(panel_->file_progress_value(), 200.0 / 3.0);
    // The bar counts in tenths of a percent and rounds: 66.666... percent is 666.66... tenths,
    // shown as 667. The stored value above keeps the full fraction.
    EXPECT_EQ(panel_->file_progress->value(), 667);
    panel_->set_overall_progress(150.0, QStringLiteral("Geral"));
    EXPECT_EQ(panel_->overall_progress_label->text(), QStringLiteral("Geral | 100.00%"));
    EXPECT_EQ(panel_->overall_progress->value(), panel_->overall_progress->maximum());
    panel_->set_overall_progress(-3.0, QStringLiteral("Geral"));
    EXPECT_EQ(panel_->overall_progress_label->text(), QStringLiteral("Geral | 0.00%"));
    // NaN compares false with both bounds, so comparing against 0 and 100 does not reliably catch
    // it. It has to come out as 0.00% and never reach the label as text.
    panel_->set_file_progress(std::nan(""), QStringLiteral("x"));
    EXPECT_EQ(panel_->file_progress_label->text(), QStringLiteral("x | 0.00%"));
}

// One answer, given after the token check: the box and the status under it say whether the
// server takes the token.
TEST_F(ClientPanelTest, ConnectionTestGivesOneAnswerAfterTheTokenCheck) {
    TestServer server;
    struct Case {
        QString token;
        QString line;
        QString status;
        QString kind;
        QString title;
        // Only the start of the box is compared, because after a refusal the text goes on with a
        // reason that is not spelled out here.
        QString box_start;
    };
    const Case cases[] = {
        {QString::fromStdString(server.token()), QStringLiteral("Token aceito pelo servidor."),
         QStringLiteral("Status: conexao OK, token aceito"), QStringLiteral("information"),
         QStringLiteral("Conexao"),
         QStringLiteral("Servidor respondeu com sucesso.\nToken aceito pelo servidor.")},
        {QStringLiteral("outro-token"), QStringLiteral("Token recusado pelo servidor (HTTP 401)."),
         QStringLiteral("Status: token recusado"), QStringLiteral("error"), QStringLiteral("Erro"),
         QStringLiteral("O servidor respondeu, mas recusou o token.\nToken recusado: ")},
        {QString(), QStringLiteral("Token nao verificado: informe o token."),
         QStringLiteral("Status: conexao OK, token nao informado"), QStringLiteral("information"),
         QStringLiteral("Conexao"),
         QStringLiteral("Servidor respondeu com sucesso.\nToken nao verificado: informe o token.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token.toStdString());
        panel_->client_log->clear();
        dialogs_.boxes.clear();
        panel_->client_token_var->setText(c.token);
        // Both start out as values the checks below reject, so a hook that never ran makes the
        // test fail instead of passing unnoticed.
        QString status_under_box;
        bool test_btn_under_box = true;
        // The hook runs while the box is open, the only moment at which the state beneath it can
        // be seen. It refers to variables of this round, so it has to be set again in each round
        // before a new box can appear.
        dialogs_.on_box = [&](const RecordingDialogs::Box&) {
            status_under_box = panel_->client_status_var->text();
            test_btn_under_box = panel_->test_btn->isEnabled();
        };
        // The added slashes must be dropped by the panel: the log line checked below names the
        // address without them.
        const RecordingDialogs::Box box = run_connection_test(server.url() + "//");
        EXPECT_EQ(box.kind, c.kind);
        EXPECT_EQ(box.title, c.title);
        EXPECT_TRUE(box.text.startsWith(c.box_start)) << box.text.toStdString();
        EXPECT_EQ(status_under_box, c.status);
        // One test at a time: the button comes back once the answer is closed.
        EXPECT_FALSE(test_btn_under_box);
        // The box is recorded before the worker has finished, so the button and the full log are
        // looked at only once no worker is left.
        ASSERT_TRUE(wait_until([this] { return panel_->active_workers() == 0; }));
        EXPECT_TRUE(panel_->test_btn->isEnabled());
        EXPECT_EQ(unstamped_lines(panel_->client_log),
                  (QStringList{QString::fromStdString("Conexao OK com " + server.url()), c.line}));
        EXPECT_EQ(dialogs_.boxes.size(), 1u);
    }
}

TEST_F(ClientPanelTest, ConnectionTestReportsAPageThatIsNotJson) {
    // The status is 200, so only the body and its type can tell the panel that it has reached some
    // other web server.
    FixedReplyServer page(200, "text/html", "<html>ola</html>");
    const RecordingDialogs::Box box = run_connection_test(page.url());
    EXPECT_EQ(box.kind, QStringLiteral("error"));
    EXPECT_EQ(box.title, QStringLiteral("Erro"));
    ASSERT_TRUE(box.text.startsWith(QStringLiteral("Nao foi possivel conectar:\n")));
    const QString error = box.text.mid(QStringLiteral("Nao foi possivel conectar:\n").size());
    // Another web server answers: said so with its status and content type, never its page.
    EXPECT_EQ(error.toStdString(),
              std::string(NOT_VELKARO_SERVER) + " (HTTP 200 X, Content-Type: text/html)");
    EXPECT_EQ(panel_->client_status_var->text(), QStringLiteral("Status: erro de conexao"));
    EXPECT_EQ(unstamped_lines(panel_->client_log), QStringList{"Erro de conexao: " + error});
}

// Here the reply is valid JSON but does not say ok. The box gives a fixed sentence and the reply
// itself goes to the log, unlike the page that is not JSON, whose error text appears in both.
TEST_F(ClientPanelTest, ConnectionTestReportsAReplyThatIsNotOk) {
    FixedReplyServer page(200, "application/json", R"({"ok": false})");
    const RecordingDialogs::Box box = run_connection_test(page.url());
    EXPECT_EQ(box.kind, QStringLiteral("error"));
    EXPECT_EQ(box.text, QStringLiteral("Servidor nao respondeu corretamente."));
    EXPECT_EQ(panel_->client_status_var->text(), QStringLiteral("Status: erro de conexao"));
    EXPECT_EQ(unstamped_lines(panel_->client_log),
              QStringList{R"(Falha de conexao: {"ok": false})"});
}

// A reply with line breaks, a C1 control and a mark that reverses the line, long enough to be
// cut: the log and the boxes show it escaped, on one line, cut with its whole length said.
TEST_F(ClientPanelTest, ServerTextIsShownEscapedAndCut) {
    // The bytes c2 9b are U+009B and e2 80 ae are U+202E in UTF-8. With 26 bytes before the run of
    // 10000 letters and 2 after it, the body is 10028 bytes long.
    const std::string body =
        "{\"ok\": false,\r\n\"x\": \"\xc2\x9b\xe2\x80\xae" + std::string(10000, 'y') + "\"}";
    FixedReplyServer page(200, "application/json", body);
    // Rejects control characters below 0x20, the range 0x7f to 0x9f and U+202E. Line breaks fall
    // in the first group, so text that is meant to have several lines must be split before it is
    // passed in.
    const auto shown_safely = [](const QString& text) {
        for (const QChar c : text) {
            if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f) ||
                c.unicode() == 0x202e) {
                return false;
            }
        }
        return true;
    };
    // The length named is that of the whole body, 10028 bytes, and not that of the part left after
    // cutting or escaping.
    const QString cut = QStringLiteral(" [... cortado: %1 bytes no total]").arg(body.size());

    run_connection_test(page.url());
    const QStringList lines = unstamped_lines(panel_->client_log);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(
        QStringLiteral(R"(Falha de conexao: {"ok": false,\r\n"x": "\u009b\u202eyyy)")))
        << lines[0].left(100).toStdString();
    EXPECT_TRUE(lines[0].endsWith(cut)) << lines[0].right(100).toStdString();
    EXPECT_LT(lines[0].size(), 5000);
    EXPECT_TRUE(shown_safely(lines[0]));

    // The same reply to the status request of a run: its text reaches the log and the box.
    dialogs_.boxes.clear();
    panel_->add_paths({file("a.bin", 10)});
    set_fields(page.url());
    run_queue();
    ASSERT_FALSE(dialogs_.boxes.empty());
    const QString box = dialogs_.boxes.back().text;
    // The connection test logs the body as it arrived, with its blanks and line break. A run shows
    // it as compact JSON, so the blank after the colon and the \r\n are gone here while the other
    // escapes remain.
    const QString expected_box =
        QStringLiteral("Falha na fila:\n") + QStringLiteral(R"({"ok":false,"x":"\u009b\u202eyyy)");
    EXPECT_TRUE(box.startsWith(expected_box)) << box.left(100).toStdString();
    // The heading ends in a line break of its own, which shown_safely would reject, so only the
    // text after it is checked.
    EXPECT_TRUE(shown_safely(box.mid(QStringLiteral("Falha na fila:\n").size())));
    const QString last = unstamped_lines(panel_->client_log).last();
    EXPECT_TRUE(last.startsWith(QStringLiteral("ERRO: {"))) << last.left(100).toStdString();
    EXPECT_TRUE(last.contains(QStringLiteral(" [... cortado: "))) << last.right(100).toStdString();
    EXPECT_TRUE(shown_safely(last));
}

TEST_F(ClientPanelTest, ConnectionTestReportsAClosedPortInTheClientsWords) {
    LoopbackSocket closed;  // bound, never listening: connections are refused
    const RecordingDialogs::Box box =
        run_connection_test("http://127.0.0.1:" + std::to_string(closed.port()));
    EXPECT_EQ(box.kind, QStringLiteral("error"));
    // The box: our advice, then the client's own words, which the log line carries too.
    const QStringList box_lines = box.text.split(QLatin1Char('\n'));
    // Exactly three lines also means that the client's error contains no line break, which lets
    // the last one be compared with a single log line.
    ASSERT_EQ(box_lines.size(), 3) << box.text.toStdString();
    EXPECT_EQ(box_lines[0], QStringLiteral("Nao foi possivel conectar:"));
    EXPECT_TRUE(box_lines[1].startsWith(QStringLiteral("Conexao recusada: ")))
        << box_lines[1].toStdString();
    const QString error = box_lines[2];
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(panel_->client_status_var->text(), QStringLiteral("Status: erro de conexao"));
    EXPECT_EQ(unstamped_lines(panel_->client_log), QStringList{"Erro de conexao: " + error});
}

TEST_F(ClientPanelTest, QueueOfVanishedFilesFailsWithAnErrorBox) {
    // These files are never created, so the run has to fail on its queue. The address in the next
    // step points at no server of this test, and the error must not be about the connection.
    panel_->add_paths({QString::fromStdString((dir_ / "gone1").string()),
                       QString::fromStdString((dir_ / "gone2").string())});
    set_fields("http://127.0.0.1:1");
    bool enabled_while_box_open = true;
    dialogs_.on_box = [&](const RecordingDialogs::Box&) {
        enabled_while_box_open = panel_->upload_btn->isEnabled();
    };
    run_queue();
    ASSERT_EQ(dialogs_.boxes.size(), 1u);
    EXPECT_EQ(dialogs_.boxes[0].kind, QStringLiteral("error"));
    EXPECT_EQ(dialogs_.boxes[0].title, QStringLiteral("Erro"));
    // One sentence of advice, then the technical text.
    EXPECT_EQ(dialogs_.boxes[0].text,
              QStringLiteral("Falha na fila:\nNenhum arquivo da fila existe mais: adicione os "
                             "arquivos de novo.\nNenhum arquivo valido selecionado"));
    // The button stays disabled until the box is closed, so a second run cannot begin behind it.
    // This is also why run_queue, which waits for the button, returns with the box already
    // recorded.
    EXPECT_FALSE(enabled_while_box_open);
    EXPECT_EQ(panel_->client_status_var->text(), QStringLiteral("Status: erro na fila"));
    EXPECT_EQ(unstamped_lines(panel_->client_log),
              (QStringList{"Iniciando fila com 2 arquivo(s).",
                           "Nenhum arquivo da fila existe mais: adicione os arquivos de novo.",
                           "ERRO: Nenhum arquivo valido selecionado"}));
    // No bar keeps a step the run never finished.
    EXPECT_EQ(panel_->file_progress_label->text(), QStringLiteral("Falha no envio | 0.00%"));
    EXPECT_EQ(panel_->overall_progress_label->text(),
              QStringLiteral("Geral: fila interrompida | 0.00%"));
}

TEST_F(ClientPanelTest, CancelWhileHashingEndsTheRunQuietly) {
    // The token check passes (a 404 is an unknown upload); cancelled before any other request.
    FixedReplyServer server(404, "application/json", R"({"ok": false})");
    // Hashing 16 MiB takes long enough for the test to see the label and press cancel before the
    // hash is done. A tiny file could be past that step before the wait notices it.
    panel_->add_paths({file("big.bin", 16 * 1024 * 1024)});
    set_fields(server.url());
    QTest::mouseClick(panel_->upload_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([this] {
        return panel_->file_progress_label->text().startsWith(
            QStringLiteral("Calculando hash: big.bin"));
    }));
    // A second start during the run is ignored: one run at a time.
    const std::shared_ptr<MultiFileUploader> running = panel_->uploader;
    // Called directly because the button is disabled during a run and a click on it would do
    // nothing. This way the guard inside start_upload is what gets tested.
    panel_->start_upload();
    EXPECT_EQ(panel_->uploader, running);
    QTest::mouseClick(panel_->cancel_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([this] { return panel_->upload_btn->isEnabled(); }));

    // The user asked for this end, so no box reports it. The status, the label and the log are
    // enough.
    EXPECT_TRUE(dialogs_.boxes.empty());
    EXPECT_EQ(unstamped_lines(panel_->client_log)
                  .count(QStringLiteral("Iniciando fila com 1 arquivo(s).")),
              1);
    EXPECT_EQ(panel_->client_status_var->text(), QStringLiteral("Status: cancelado"));
    EXPECT_EQ(panel_->file_progress_label->text(), QStringLiteral("Upload cancelado | 0.00%"));
    const QStringList lines = unstamped_lines(panel_->client_log);
    // The request is logged before the run's closing line. Its position must lie before the last
    // line, which shows that the worker noticed the cancellation afterwards and ended the run
    // itself.
    const qsizetype asked = lines.indexOf(QStringLiteral("Cancelamento solicitado."));
    ASSERT_GE(asked, 0) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("Upload cancelado pelo usuario."));
    EXPECT_LT(asked, lines.size() - 1);
    EXPECT_FALSE(lines.contains(QStringLiteral("Arquivo: big.bin")));  // never got past the hash
}

// A failure whose words happen to say "cancelado" (here the server's address) is a failure:
// only the cancellation checks make a run end as cancelled.
TEST_F(ClientPanelTest, FailureThatMentionsCancelledIsStillAFailure) {
    FixedReplyServer refusing(401, "application/json", R"({"ok": false, "error": "token"})");
    panel_->add_paths({file("a.bin", 1000)});
    // The path puts the word into the address, and the error text quotes that address. The check
    // on the box further down makes sure the word really got there, since without it the test
    // would prove nothing.
    set_fields(refusing.url() + "/arquivos-cancelados");
    run_queue();
    ASSERT_EQ(dialogs_.boxes.size(), 1u);
    EXPECT_EQ(dialogs_.boxes[0].kind, QStringLiteral("error"));
    EXPECT_TRUE(dialogs_.boxes[0].text.startsWith(QStringLiteral("Falha na fila:\n")));
    EXPECT_TRUE(dialogs_.boxes[0].text.contains(QStringLiteral("cancelado")))
        << dialogs_.boxes[0].text.toStdString();
    EXPECT_EQ(panel_->client_status_var->text(), QStringLiteral("Status: erro na fila"));
    const QStringList lines = unstamped_lines(panel_->client_log);
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("ERRO: "))) << lines.last().toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("Upload cancelado pelo usuario.")));
}

// No uploader exists yet, so there is nothing to cancel. The status must not change to cancelled,
// and no line about a request may appear in the log.
TEST_F(ClientPanelTest, CancelBeforeAnyRunDoesNothing) {
    panel_->cancel_upload();
    EXPECT_EQ(panel_->client_status_var->text(), QStringLiteral("Status: aguardando"));
    EXPECT_TRUE(panel_->client_log->toPlainText().isEmpty());
}

TEST_F(ClientPanelTest, PanelClosedDuringARunReleasesTheWorker) {
    // A window closed mid-run: the worker's next call finds no panel and the worker ends.
    FixedReplyServer server(404, "application/json", R"({"ok": false})");
    panel_->add_paths({file("big.bin", 16 * 1024 * 1024)});
    set_fields(server.url());
    panel_->start_upload();
    ASSERT_TRUE(wait_until([this] {
        return panel_->file_progress_label->text().startsWith(QStringLiteral("Calculando hash"));
    }));
    // This copy has to be taken while the panel is alive, because the panel's own pointer
    // disappears with it. It is what lets the test watch the worker let go afterwards.
    std::shared_ptr<MultiFileUploader> run = panel_->uploader;
    panel_.reset();
    // The run holds its own share of the uploader; once the worker ends, ours is the last one.
    EXPECT_TRUE(wait_until([&] { return run.use_count() == 1; }));
    // The fixture's destructor asks the panel for its workers, so a new one must be there. The
    // journal and the dialogs outlive the old panel and can be used again.
    panel_ = std::make_unique<ClientPanel>(journal_, dialogs_);
    // A run cut off by closing the window has nobody left to tell, so it must not open a box.
    EXPECT_TRUE(dialogs_.boxes.empty());
}

}  // namespace
}  // namespace velkaro::testing
