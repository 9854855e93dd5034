/*
 * Builds the two programs' windows in-process, works their widgets as a user would, and reads the
 * results back from widgets, received files and the upload journal. Windows get a temporary folder
 * for their journal and a dialog recorder, whose list of boxes is what the tests inspect. Uploads
 * run on a worker while the test thread waits, so results are read only after a condition has come
 * true. The server's log queue belongs to the whole process, so tests that look at server lines
 * empty it first, and those that ran a server outside the fixture empty it again at the end. The
 * fixture joins both halves: its constructor starts the server, a test queues files, and its
 * destructor waits for the workers.
 */
#include "apps/ostrivel/upload_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "apps/pelmora/pelmora_app.h"
#include "client/client_state.h"
#include "common/clock.h"
#include "gui/app_setup.h"
#include "gui/client_panel.h"
#include "gui/file_queue_list.h"
#include "gui/progress_bar.h"
#include "gui/progress_text.h"
#include "gui/server_panel.h"
#include "gui/tls_fields.h"
#include "server/server_state.h"
#include "tests/client/fake_http_server.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro::testing {
namespace {

namespace fs = std::filesystem;

TEST(Windows, TitlesSizesTabsAndSharedDefaults) {
    TempDir dir;
    RecordingDialogs dialogs;
    // Both windows are given the same journal path, which is harmless here because no upload is
    // prepared, and the last check relies on that by looking for this one file.
    UploadApp both(dialogs, dir / "client_upload_state.json");
    PelmoraApp client_only(dialogs, dir / "client_upload_state.json");

    EXPECT_EQ(both.windowTitle(), QStringLiteral("Velkaro - Servidor e Cliente"));
    EXPECT_EQ(both.size(), QSize(1100, 760));
    EXPECT_EQ(both.minimumSize(), QSize(1000, 700));
    // A fatal check, because the lines below ask for tabs 0 and 1 and would compare null widgets
    // if the count were wrong.
    ASSERT_EQ(both.notebook()->count(), 2);
    EXPECT_EQ(both.notebook()->tabText(0), QStringLiteral("Servidor"));
    EXPECT_EQ(both.notebook()->tabText(1), QStringLiteral("Cliente"));
    EXPECT_EQ(both.notebook()->widget(0), both.server_tab());
    EXPECT_EQ(both.notebook()->widget(1), both.client_tab());
    EXPECT_EQ(both.notebook()->currentIndex(), 0);
    EXPECT_EQ(both.centralWidget()->layout()->contentsMargins(), QMargins(10, 10, 10, 10));

    EXPECT_EQ(client_only.windowTitle(), QStringLiteral("Pelmora"));
    EXPECT_EQ(client_only.size(), QSize(1100, 760));
    EXPECT_EQ(client_only.minimumSize(), QSize(1000, 700));
    EXPECT_EQ(client_only.centralWidget(), client_only.client_panel());

    // The two client panels are compared with each other, not with fixed texts, so a default may
    // change as long as both programs change together.
    const ClientPanel* a = both.client_tab();
    const ClientPanel* b = client_only.client_panel();
    EXPECT_EQ(a->client_url_var->text(), b->client_url_var->text());
    EXPECT_EQ(a->client_token_var->text(), b->client_token_var->text());
    EXPECT_EQ(a->chunk_var->text(), b->chunk_var->text());

    // Building the windows writes nothing: the journal appears with the first prepared upload.
    EXPECT_FALSE(fs::exists(dir / "client_upload_state.json"));
}

TEST(Windows, ServerLogIsPolledFromTheStart) {
    TempDir dir;
    RecordingDialogs dialogs;
    // Lines left by an earlier test would be polled into the new window's log and break the exact
    // one-line comparison below, so they go before the window exists.
    SERVER_STATE.log_queue.take_all();
    UploadApp window(dialogs, dir / "client_upload_state.json");
    SERVER_STATE.log("linha da fila");
    // The line reaches the widget through polling and not inside the log call, so the test must
    // wait for text. No server was started, which shows that polling does not depend on a running
    // one.
    ASSERT_TRUE(
        wait_until([&] { return !window.server_tab()->server_log->toPlainText().isEmpty(); }));
    EXPECT_EQ(unstamped_lines(window.server_tab()->server_log), QStringList{"linha da fila"});
}

// Tab walks the fields and buttons in reading order, in both panels.
TEST(Windows, KeyboardFocusFollowsReadingOrder) {
    TempDir dir;
    RecordingDialogs dialogs;
    UploadApp window(dialogs, dir / "client_upload_state.json");
    window.show();
    window.activateWindow();
    // Focus and key events need an active window. Without this wait the walk could start with no
    // focused widget and hand a null pointer to keyClick.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Records the focused widget first and presses Tab afterwards, so the starting widget is entry
    // 0 and a walk of 17 steps returns 17 widgets. The last Tab moves the focus once more, but
    // where it lands is not recorded.
    const auto walk = [](QWidget* first, int steps) {
        first->setFocus(Qt::TabFocusReason);
        std::vector<QWidget*> order;
        for (int i = 0; i < steps; ++i) {
            order.push_back(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        return order;
    };
    const ServerPanel* s = window.server_tab();
    // The step count must equal the length of the expected list: 17 here, 18 for the client. A new
    // focusable widget changes both the list and the number, and its place in the list is its
    // place in the Tab chain.
    EXPECT_EQ(
        walk(s->server_host_var, 17),
        (std::vector<QWidget*>{
            s->server_host_var, s->server_port_var, s->server_token_var, s->remember_token_var,
            s->server_dir_var, s->choose_btn, s->unicode_names_var, s->tls_fields->cert_var,
            s->tls_fields->cert_btn, s->tls_fields->key_var, s->tls_fields->key_btn, s->start_btn,
            // "Parar Servidor" is off while nothing runs
            s->open_dir_btn, s->server_urls_var, s->gen_token_btn, s->copy_token_btn,
            s->server_log}));
    // Widgets on a tab page that is not current are hidden and cannot take the focus, so the page
    // has to be brought up before the second walk.
    window.notebook()->setCurrentIndex(1);
    const ClientPanel* c = window.client_tab();
    EXPECT_EQ(walk(c->client_url_var, 18),
              (std::vector<QWidget*>{
                  c->client_url_var, c->local_server_btn, c->client_token_var,
                  c->remember_token_var, c->chunk_var, c->parallel_var, c->tls_fields->ca_var,
                  c->tls_fields->ca_btn, c->tls_fields->pin_var, c->test_btn,
                  // "Cancelar" is off while nothing runs
                  // The table, then the buttons in the column at its right.
                  c->upload_btn, c->files_listbox, c->add_btn, c->remove_btn, c->clear_btn,
                  c->copy_path_btn, c->clear_history_btn, c->client_log}));
}

// A window destroyed while its run is inside a request: the worker goes on with the journal,
// which it shares, and lets go of it when it ends.
TEST(Windows, WindowDestroyedDuringARunLeavesTheJournalToTheWorker) {
    TempDir dir;
    TestServer server;
    // These flags are shared between the handler of the fake server and the test thread, hence
    // atomic. They are declared before the gate that captures them by reference, so they outlive
    // it.
    std::atomic<bool> gate_open{false};
    std::atomic<int> chunks{0};
    std::atomic<bool> holding{false};
    // Passes requests on to the real server, holding the second chunk until the window is gone.
    FakeHttpServer gate([&](const FakeRequest& request) -> std::optional<std::string> {
        // The path is tested first, so other requests do not advance the counter. With three
        // chunks the first passes, the second raises `holding` and waits for the gate, and the
        // third would pass unheld.
        if (request.path() == "/upload_chunk" && ++chunks == 2) {
            holding = true;
            while (!gate_open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return forward_to(server.port(), request);
    });
    // Opens the gate on every way out of the test, including a failed ASSERT. Being declared after
    // the fake server it is destroyed before it, so a handler still waiting in the loop is
    // released before the server is torn down.
    struct OpenOnExit {
        std::atomic<bool>& open;
        ~OpenOnExit() { open = true; }
    } open_on_exit{gate_open};
    // Three MiB with a chunk size of 1 gives three chunks, so when the second is held one has
    // already been sent and one is still to come. That puts the window's end in the middle of the
    // run.
    write_file(dir / "a.bin", pattern_bytes(3 * 1024 * 1024));
    RecordingDialogs dialogs;
    // Allocated by hand because the test has to destroy the window at a chosen moment, while the
    // worker is still waiting for an answer.
    auto* window = new PelmoraApp(dialogs, dir / "client_upload_state.json");
    ClientPanel* panel = window->client_panel();
    panel->add_paths({QString::fromStdString((dir / "a.bin").string())});
    panel->client_url_var->setText(QString::fromStdString(gate.url()));
    panel->client_token_var->setText(QString::fromStdString(server.token()));
    panel->chunk_var->setText(QStringLiteral("1"));
    panel->start_upload();
    // The window may only be deleted once the worker is known to be inside the second chunk's
    // request. Deleting it earlier would test a run that had hardly begun.
    ASSERT_TRUE(wait_until([&] { return holding.load(); }));

    // A weak pointer watches the journal without keeping it alive. After the delete, a journal
    // that has not expired must therefore be held by the worker, and its later expiry shows that
    // the worker has let go.
    const std::weak_ptr<ClientStateManager> journal = window->shared_client_state();
    delete window;
    EXPECT_FALSE(journal.expired());
    gate_open = true;
    // The worker journals the held chunk, finds no panel at its next report and ends.
    EXPECT_TRUE(wait_until([&] { return journal.expired(); }));
    // Read only after the journal object is gone, so no later write can change the file. The queue
    // held one file, so the first record is the one wanted.
    const Json record =
        load_json_file(dir / "client_upload_state.json", nullptr)["uploads"].begin().value();
    // The run ended without finishing the file, so its status stays at sending. Chunks count from
    // 0: the held second chunk is number 1, and the third, number 2, was never recorded.
    EXPECT_EQ(record["status"], "enviando");
    EXPECT_EQ(record["last_chunk"], 1);
    EXPECT_TRUE(dialogs.boxes.empty());
    // Windows built later poll the process-wide log queue: leave nothing in it.
    server.stop();
    server.take_log();
}

// Enter in a field starts the queue; Tab into the list selects its first row for Delete.
TEST(Windows, KeyboardStartsTheQueueAndReachesTheList) {
    TempDir dir;
    RecordingDialogs dialogs;
    PelmoraApp window(dialogs, dir / "client_upload_state.json");
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ClientPanel* panel = window.client_panel();
    // Neither file is created on disk. The queue accepts the paths all the same, and the failure
    // comes only when the run starts, which gives each Enter below a quick and certain result.
    panel->add_paths({QString::fromStdString((dir / "sumiu.bin").string()),
                      QString::fromStdString((dir / "outro.bin").string())});
    for (QLineEdit* entry : {panel->client_url_var, panel->client_token_var, panel->chunk_var}) {
        // The wait below looks for a box that is new in this pass. Without the clearing, the box
        // of the previous field would satisfy it before the new run had done anything.
        dialogs.boxes.clear();
        entry->setFocus();
        QTest::keyClick(entry, Qt::Key_Return);
        ASSERT_TRUE(
            wait_until([&] { return panel->upload_btn->isEnabled() && !dialogs.boxes.empty(); }));
        EXPECT_EQ(dialogs.boxes.back().text,
                  QStringLiteral("Falha na fila:\nNenhum arquivo da fila existe mais: adicione os "
                                 "arquivos de novo.\nNenhum arquivo valido selecionado"));
    }
    // The table comes right after the run's buttons ("Cancelar" is off while nothing runs).
    panel->upload_btn->setFocus(Qt::TabFocusReason);
    // Taken before the focus moves, as the reference for the comparison below. The click that
    // follows also selects a row, so the two pictures differ by focus and selection together.
    const QImage unfocused = panel->files_listbox->grab().toImage();
    QTest::keyClick(panel->upload_btn, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), panel->files_listbox);
    // The focus is drawn: the list looks different with it.
    EXPECT_NE(panel->files_listbox->grab().toImage(), unfocused);
    // Nothing was selected by hand, so the one selected row comes from Tab entering the list.
    // Delete then removes the first path and leaves the second, which also shows that the failed
    // runs kept the queue.
    EXPECT_EQ(panel->files_listbox->selected_rows().size(), 1u);
    QTest::keyClick(panel->files_listbox, Qt::Key_Delete);
    EXPECT_EQ(panel->get_file_list(),
              QStringList{QString::fromStdString((dir / "outro.bin").string())});
    // Every button answers to Alt and a letter of its own.
    for (QPushButton* button : {panel->test_btn, panel->upload_btn, panel->cancel_btn,
                                panel->add_btn, panel->remove_btn, panel->clear_btn}) {
        // In a Qt button text an ampersand marks the letter that works with Alt, so its presence
        // is what is checked.
        EXPECT_TRUE(button->text().contains(QLatin1Char('&'))) << button->text().toStdString();
    }
}

// Qt's own dialogs and buttons speak Portuguese, and the windows carry the program's icon.
TEST(Windows, QtTextsInPortugueseAndTheIcon) {
    const QIcon icon = app_icon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_FALSE(icon.pixmap(48, 48).isNull());
    TempDir dir;
    RecordingDialogs dialogs;
    PelmoraApp window(dialogs, dir / "client_upload_state.json");
    EXPECT_FALSE(window.windowIcon().isNull());
    // Translations are found through the application object, so this must come before the lookups.
    // Where no translation is installed, translate() returns the English source text and the
    // comparisons fail.
    ASSERT_TRUE(set_up_application(*qApp));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancelar"));
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Open"), QStringLiteral("Abrir"));
}

// One window sends a queue from its "Cliente" tab to the server on its own "Servidor" tab.
class OneWindowTest : public ::testing::Test {
  protected:
    // Builds the window, fills in both tabs and starts the server with a real click, so a test
    // body begins with a server listening on a free port and a client pointed at it. The token is
    // the same on both sides, and a chunk size of 1 makes files of a few MiB travel in several
    // parts.
    OneWindowTest() : window_(dialogs_, dir_ / "client_upload_state.json") {
        // Emptied before the start button is clicked, so the first polled lines in the server log
        // are those of this server. The success test depends on this when it reads lines by
        // position.
        SERVER_STATE.log_queue.take_all();
        server_ = window_.server_tab();
        client_ = window_.client_tab();
        port_ = free_port();
        server_->server_host_var->setText(QStringLiteral("127.0.0.1"));
        server_->server_port_var->setText(QString::number(port_));
        server_->server_token_var->setText(QStringLiteral("segredo-de-teste"));
        server_->server_dir_var->setText(QString::fromStdString((dir_ / "recebidos").string()));
        QTest::mouseClick(server_->start_btn, Qt::LeftButton);
        client_->client_url_var->setText(QStringLiteral("http://127.0.0.1:%1/").arg(port_));
        client_->client_token_var->setText(QStringLiteral("segredo-de-teste"));
        client_->chunk_var->setText(QStringLiteral("1"));
    }
    ~OneWindowTest() override {
        // Runs before the members are destroyed, while the panel still exists to be asked. A
        // worker still busy at that point could otherwise go on using the temporary folder and the
        // server during their teardown.
        EXPECT_TRUE(wait_until([this] { return client_->active_workers() == 0; }));
    }

    // Writes the bytes under the sending folder and returns the full path in the form the queue
    // takes. The name may hold a subfolder, and a second call with the same name and bytes gives
    // the same path again.
    QString file(const std::string& name, const std::string& bytes) {
        write_file(dir_ / "envio" / name, bytes);
        return QString::fromStdString((dir_ / "envio" / name).string());
    }

    // Clicks the upload button and waits for the run to end, with the button as the signal: off at
    // once after the click, on again when the run is over. It returns void because the ASSERT
    // macros leave the function with a plain return.
    void run_queue() {
        QTest::mouseClick(client_->upload_btn, Qt::LeftButton);
        ASSERT_FALSE(client_->upload_btn->isEnabled());
        ASSERT_TRUE(wait_until([this] { return client_->upload_btn->isEnabled(); }));
    }

    // Files are looked for under final/year/month/day of the local date, below the base folder
    // typed into the server tab.
    fs::path day_folder() const {
        const LocalDate d = local_date_today();
        return dir_ / "recebidos" / "final" / d.year / d.month / d.day;
    }

    // The order of these members matters. The window is built from the folder and the dialogs, so
    // it comes after them, and it is destroyed before them.
    TempDir dir_;
    RecordingDialogs dialogs_;
    UploadApp window_;
    ServerPanel* server_ = nullptr;
    ClientPanel* client_ = nullptr;
    int port_ = 0;
};

TEST_F(OneWindowTest, QueueArrivesWithStatusesLogsBarsAndTheSuccessBox) {
    // A failed start would have opened a box or left no running server. Checking both here keeps
    // such a failure from looking like an upload problem.
    ASSERT_TRUE(dialogs_.boxes.empty());
    ASSERT_TRUE(server_->server_instance && server_->server_instance->running());
    // Two full chunks of 1 MiB and a rest of 1000 bytes, so the file goes in three parts and the
    // last one is short.
    const std::string big = pattern_bytes(2 * 1024 * 1024 + 1000, 7);
    const std::string small = "pequeno";
    // The same file twice, under another folder: the second time the server already holds it,
    // so it is neither sent nor filed again. (The same path twice is queued once.)
    client_->add_paths({file("grande.bin", big), file("p.txt", small), file("grande.bin", big),
                        file("copia/grande.bin", big)});
    EXPECT_EQ(client_->get_file_list().size(), 3);
    EXPECT_EQ(unstamped_lines(client_->client_log),
              QStringList{"Arquivo ja esta na fila: " + file("grande.bin", big)});
    // Drops the line about the repeated path, so that the first line read after the run is the one
    // that starts the queue.
    client_->client_log->clear();

    // Starts as true so that the check after the run passes only if the callback ran and found the
    // button off while the box was open.
    bool enabled_while_box_open = true;
    dialogs_.on_box = [&](const RecordingDialogs::Box&) {
        enabled_while_box_open = client_->upload_btn->isEnabled();
    };
    run_queue();

    ASSERT_EQ(dialogs_.boxes.size(), 1u) << dialogs_.boxes[0].text.toStdString();
    EXPECT_EQ(dialogs_.boxes[0].kind, QStringLiteral("information"));
    EXPECT_EQ(dialogs_.boxes[0].title, QStringLiteral("Sucesso"));
    EXPECT_EQ(dialogs_.boxes[0].text, QStringLiteral("Fila concluida com sucesso."));
    EXPECT_FALSE(enabled_while_box_open);
    EXPECT_EQ(client_->client_status_var->text(), QStringLiteral("Status: fila concluida"));
    EXPECT_EQ(client_->file_progress_value(), 100.0);
    EXPECT_EQ(client_->overall_progress_value(), 100.0);
    // The label shows the last queue entry, which is the copy in the other folder. A file the
    // server already holds still ends at 100% and counts among the 3 of 3.
    EXPECT_EQ(client_->file_progress_label->text(),
              QStringLiteral("grande.bin: concluido | 100.00%"));
    EXPECT_EQ(client_->overall_progress_label->text(),
              QStringLiteral("Geral: 3/3 arquivos concluidos | 100.00%"));

    const QStringList client_lines = unstamped_lines(client_->client_log);
    for (const QString& line : client_lines) EXPECT_FALSE(line.isNull()) << "unstamped client line";
    EXPECT_EQ(client_lines.first(), QStringLiteral("Iniciando fila com 3 arquivo(s)."));
    EXPECT_EQ(client_lines.last(), QStringLiteral("Fila concluida com sucesso."));
    EXPECT_EQ(client_lines.count(QStringLiteral("Upload concluido: grande.bin")), 1);
    EXPECT_EQ(client_lines.count(QStringLiteral("Arquivo ja estava no servidor: grande.bin")), 1);
    EXPECT_EQ(client_lines.count(QStringLiteral("grande.bin: chunk 3/3 enviado")), 1);

    EXPECT_EQ(read_file(day_folder() / "grande.bin"), big);
    EXPECT_EQ(read_file(day_folder() / "p.txt"), small);
    // The folder is searched by content and not by name, so a second copy filed under another name
    // would be counted too.
    int grande_copies = 0;
    for (const auto& entry : fs::directory_iterator(day_folder())) {
        if (read_file(entry.path()) == big) ++grande_copies;
    }
    EXPECT_EQ(grande_copies, 1);

    // Server tab: the panel's own line first, then the stamped lines in the order logged.
    ASSERT_TRUE(wait_until([this] {
        return server_->server_log->toPlainText().count(QStringLiteral("Upload finalizado")) == 2;
    }));
    // Read as raw lines because the first one, written by the panel itself, has no stamp. The
    // lines after it came through the queue and are unstamped one at a time.
    const QStringList server_lines = log_lines(server_->server_log);
    EXPECT_EQ(server_lines[0], QStringLiteral("Servidor iniciado com sucesso."));
    EXPECT_EQ(unstamped(server_lines[1]),
              QStringLiteral("Servidor iniciado em http://127.0.0.1:%1").arg(port_));
    EXPECT_TRUE(unstamped(server_lines[2]).startsWith(QStringLiteral("Pasta base: ")));
    QStringList events;
    // Starts after the three opening lines checked above. Of each remaining line only the first
    // and last fields are kept, so "Chunk recebido | ... | parte=1/3" becomes "Chunk recebido
    // parte=1/3" and the fields between do not matter.
    for (qsizetype i = 3; i < server_lines.size(); ++i) {
        const QString text = unstamped(server_lines[i]);
        ASSERT_FALSE(text.isNull()) << server_lines[i].toStdString();
        events.append(text.section(QStringLiteral(" | "), 0, 0) + " " +
                      text.section(QStringLiteral(" | "), -1));
    }
    const QString finished =
        "Upload finalizado caminho=" + QString::fromStdString(day_folder().string()) + "/";
    // Three parts and a finish for the big file, then one part and a finish for the small one. The
    // copy adds nothing, which shows that none of its bytes were sent.
    const QStringList expected{
        "Chunk recebido parte=1/3", "Chunk recebido parte=2/3", "Chunk recebido parte=3/3",
        finished + "grande.bin",    "Chunk recebido parte=1/1", finished + "p.txt",
    };
    EXPECT_EQ(events, expected) << events.join('\n').toStdString();

    // The journal knows both distinct uploads as finished.
    const Json journal = window_.client_state().snapshot();
    ASSERT_EQ(journal["uploads"].size(), 2u);
    for (const auto& [id, record] : journal["uploads"].items()) {
        EXPECT_EQ(record["status"], "concluido") << id;
    }
}

TEST_F(OneWindowTest, CancelAfterARunTouchesOnlyThePanelAndTheNextRunIsNotCancelled) {
    client_->add_paths({file("a.bin", pattern_bytes(1500 * 1024, 3))});
    run_queue();
    ASSERT_EQ(client_->client_status_var->text(), QStringLiteral("Status: fila concluida"));
    // Keeping a reference holds the first uploader in memory, so the second cannot be given the
    // same address and the comparison after the next run is reliable.
    const std::shared_ptr<MultiFileUploader> first = client_->uploader;

    // Nothing runs, so the button is off; the operation itself touches only the panel.
    EXPECT_FALSE(client_->cancel_btn->isEnabled());
    client_->cancel_upload();
    EXPECT_EQ(client_->client_status_var->text(), QStringLiteral("Status: cancelando..."));
    EXPECT_EQ(unstamped_lines(client_->client_log).last(),
              QStringLiteral("Cancelamento solicitado."));
    // Cancelling sets the file bar back to 0 but leaves the overall bar where it was, at the 100
    // of the finished run. Both texts change.
    EXPECT_EQ(client_->file_progress_value(), 0.0);
    EXPECT_EQ(client_->file_progress_label->text(), QStringLiteral("Cancelando... | 0.00%"));
    EXPECT_EQ(client_->overall_progress_value(), 100.0);
    EXPECT_EQ(client_->overall_progress_label->text(),
              QStringLiteral("Cancelando fila... | 100.00%"));
    EXPECT_EQ(dialogs_.boxes.size(), 1u);  // only the first run's success box

    // The finished file is history now; queued again, it is sent again.
    client_->add_paths({file("a.bin", pattern_bytes(1500 * 1024, 3))});
    run_queue();
    // A new run gets its own uploader, so the cancel request made between the runs has nothing to
    // carry over into it.
    EXPECT_NE(client_->uploader, first);
    EXPECT_EQ(client_->client_status_var->text(), QStringLiteral("Status: fila concluida"));
    ASSERT_EQ(dialogs_.boxes.size(), 2u);
    EXPECT_EQ(dialogs_.boxes[1].title, QStringLiteral("Sucesso"));
}

TEST_F(OneWindowTest, AWrongTokenFailsTheRunWithTheServersRefusal) {
    // Only the client's field changes. The running server keeps the token it was started with, so
    // the two no longer match and the server answers with HTTP status 401.
    client_->client_token_var->setText(QStringLiteral("outro"));
    client_->add_paths({file("a.bin", "abc")});
    run_queue();
    ASSERT_EQ(dialogs_.boxes.size(), 1u);
    EXPECT_EQ(dialogs_.boxes[0].kind, QStringLiteral("error"));
    EXPECT_TRUE(dialogs_.boxes[0].text.startsWith(QStringLiteral("Falha na fila:\n")));
    EXPECT_TRUE(dialogs_.boxes[0].text.contains(QStringLiteral("401")))
        << dialogs_.boxes[0].text.toStdString();
    EXPECT_EQ(client_->client_status_var->text(), QStringLiteral("Status: erro na fila"));
    EXPECT_TRUE(unstamped_lines(client_->client_log).last().startsWith(QStringLiteral("ERRO: ")));
}

}  // namespace
}  // namespace velkaro::testing

namespace velkaro::testing {
namespace {

// "Usar Servidor Local" fills the Cliente tab's URL from the Servidor tab's running server.
TEST(Windows, LocalServerButtonFillsTheUrlFromTheRunningServer) {
    TempDir dir;
    RecordingDialogs dialogs;
    SERVER_STATE.log_queue.take_all();
    UploadApp window(dialogs, dir / "client_upload_state.json");
    ServerPanel* server = window.server_tab();
    ClientPanel* client = window.client_tab();
    ASSERT_NE(client->local_server_btn, nullptr);
    // A recognisable address that no default would produce, so the check after the click can tell
    // an untouched field from one that was filled in.
    client->client_url_var->setText(QStringLiteral("http://exemplo:1"));
    QTest::mouseClick(client->local_server_btn, Qt::LeftButton);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(client->client_url_var->text(), QStringLiteral("http://exemplo:1"));

    const int port = free_port();
    server->server_host_var->setText(QStringLiteral("0.0.0.0"));
    server->server_port_var->setText(QString::number(port));
    server->server_token_var->setText(QStringLiteral("segredo-de-teste"));
    server->server_dir_var->setText(QString::fromStdString((dir / "recebidos").string()));
    QTest::mouseClick(server->start_btn, Qt::LeftButton);
    // Still the one warning from before, so starting the server opened no box of its own.
    ASSERT_EQ(dialogs.boxes.size(), 1u) << dialogs.boxes.back().text.toStdString();
    QTest::mouseClick(client->local_server_btn, Qt::LeftButton);
    EXPECT_EQ(client->client_url_var->text(), QStringLiteral("http://127.0.0.1:%1").arg(port));
    // Bound to every address: one URL a line for each of this machine's addresses.
    EXPECT_EQ(server->server_urls_var->text().split(QLatin1Char('\n')).size(),
              std::max<qsizetype>(1, static_cast<qsizetype>(machine_ipv4_addresses().size())));
    // The server is stopped first so that its last lines are in the queue when it is emptied. In
    // the other order they would turn up in the next window that polls.
    server->stop_server();
    SERVER_STATE.log_queue.take_all();
    // pelmora has no server: no such button.
    PelmoraApp client_only(dialogs, dir / "client_upload_state.json");
    EXPECT_EQ(client_only.client_panel()->local_server_btn, nullptr);
}

}  // namespace
}  // namespace velkaro::testing
