// SPDX-License-Identifier: GPL-3.0-or-later
// What people who keep the windows open rely on: controls that follow the state, remembered
// settings, the offer to resume, the question before closing during transfers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <QValidator>
#include <filesystem>
#include <memory>

#include "apps/ostrivel/upload_app.h"
#include "apps/pelmora/pelmora_app.h"
#include "client/client_state.h"
#include "client/protocol_client.h"
#include "common/clock.h"
#include "common/sha256.h"
#include "gui/client_panel.h"
#include "gui/control_state.h"
#include "gui/file_queue_list.h"
#include "gui/progress_text.h"
#include "gui/server_panel.h"
#include "gui/settings_file.h"
#include "gui/tls_fields.h"
#include "gui/transfer_model.h"
#include "gui/window_keeper.h"
#include "server/server_state.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro::testing {
namespace {

namespace fs = std::filesystem;

// The table itself: each state and which controls take input in it.
TEST(ControlStates, ClientAndServerTables) {
    struct ClientRow {
        ClientRun run;
        bool testing;
        ClientControls expected;  // test, start, cancel, settings, queue
    };
    // The testing flag switches off only the test button, whatever the run state. Starting, the
    // settings and the queue are open only while idle, and cancelling only while running, since a
    // run already being cancelled has nothing more to cancel.
    const ClientRow client_rows[] = {
        {ClientRun::idle, false, {true, true, false, true, true}},
        {ClientRun::idle, true, {false, true, false, true, true}},
        {ClientRun::running, false, {true, false, true, false, false}},
        {ClientRun::running, true, {false, false, true, false, false}},
        {ClientRun::cancelling, false, {true, false, false, false, false}},
        {ClientRun::cancelling, true, {false, false, false, false, false}},
    };
    for (const ClientRow& row : client_rows) {
        // Doubling the run state leaves the lowest bit free for the testing flag, so the two rows
        // of one state differ by one and each failure names its own row.
        SCOPED_TRACE(static_cast<int>(row.run) * 2 + row.testing);
        EXPECT_EQ(client_controls(row.run, row.testing), row.expected);
    }
    // The three server flags are start, stop and settings, in that order. Start and settings go
    // together, and stop is their opposite.
    EXPECT_EQ(server_controls(ServerRun::stopped), (ServerControls{true, false, true}));
    EXPECT_EQ(server_controls(ServerRun::running), (ServerControls{false, true, false}));
}

// What the operator can touch in a real panel: idle, while a run waits on a server that never
// answers, while it cancels, and idle again.
TEST(ControlStates, ClientPanelFollowsItsRun) {
    TempDir dir;
    RecordingDialogs dialogs;
    auto journal = std::make_shared<ClientStateManager>(dir / "client_upload_state.json");
    ClientPanel panel(journal, dialogs);
    // Reads the live widgets into the same struct that client_controls() returns, so a panel can
    // be compared with the table in one step. The address field stands in for all settings and the
    // add button for the whole queue; consistent() checks the rest of each group.
    const auto seen = [&panel] {
        return ClientControls{panel.test_btn->isEnabled(), panel.upload_btn->isEnabled(),
                              panel.cancel_btn->isEnabled(), !panel.client_url_var->isReadOnly(),
                              panel.add_btn->isEnabled()};
    };
    // Checks that every member of a group agrees with the one that seen() samples. Text fields
    // turn read-only instead of disabled, buttons and the tick box are disabled, and the list has
    // a lock of its own, so each kind needs its own test.
    const auto consistent = [&panel](bool settings, bool queue) {
        for (QLineEdit* field :
             {panel.client_url_var, panel.client_token_var, panel.chunk_var, panel.parallel_var,
              panel.tls_fields->ca_var, panel.tls_fields->pin_var})
            EXPECT_EQ(field->isReadOnly(), !settings);
        EXPECT_EQ(panel.tls_fields->ca_btn->isEnabled(), settings);
        EXPECT_EQ(panel.remember_token_var->isEnabled(), settings);
        EXPECT_EQ(panel.remove_btn->isEnabled(), queue);
        EXPECT_EQ(panel.clear_btn->isEnabled(), queue);
        EXPECT_EQ(panel.files_listbox->locked(), !queue);
    };
    EXPECT_EQ(seen(), client_controls(ClientRun::idle, false));
    consistent(true, true);

    // Accepts the connection and never answers: the run waits in its first request.
    LoopbackSocket silent;
    silent.listen();
    write_file(dir / "a.bin", pattern_bytes(1000));
    panel.add_paths({qpath(dir / "a.bin")});
    panel.client_url_var->setText(QStringLiteral("http://127.0.0.1:%1").arg(silent.port()));
    panel.start_upload();
    // No event is processed between the start and this check, so start_upload() has to switch the
    // state itself before it returns, not later through a worker's report.
    EXPECT_EQ(panel.run_state(), ClientRun::running);
    EXPECT_EQ(seen(), client_controls(ClientRun::running, false));
    consistent(false, false);
    // The queue is the run's: nothing clears it or joins it now.
    panel.clear_files();
    // b.bin was never written, but that is not what keeps it out: an idle panel queues missing
    // files too, as the transfer table test does with sumiu.bin. Only the running state refuses it
    // here.
    panel.add_paths({qpath(dir / "b.bin")});
    EXPECT_EQ(panel.get_file_list(), QStringList{qpath(dir / "a.bin")});

    // The click is handled before mouseClick returns, so the intermediate state can be seen here.
    // Idle comes only later, once events are processed and the worker has given up its request.
    QTest::mouseClick(panel.cancel_btn, Qt::LeftButton);
    EXPECT_EQ(panel.run_state(), ClientRun::cancelling);
    EXPECT_EQ(seen(), client_controls(ClientRun::cancelling, false));
    ASSERT_TRUE(wait_until([&] { return panel.run_state() == ClientRun::idle; }));
    EXPECT_EQ(seen(), client_controls(ClientRun::idle, false));
    consistent(true, true);
    // A cancel is what the user asked for, so it is told on the status line and not in a box.
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(panel.client_status_var->text(), QStringLiteral("Status: cancelado"));
    // The state may be idle while a worker is still finishing. The socket, declared last, is
    // destroyed first and the panel right after it, so the test waits until no worker is left that
    // could still use either.
    EXPECT_TRUE(wait_until([&] { return panel.active_workers() == 0; }));
}

TEST(ControlStates, ServerPanelFollowsItsServer) {
    // SERVER_STATE is shared by the whole process, so log lines left by earlier tests are taken
    // out before this panel can show them.
    SERVER_STATE.log_queue.take_all();
    TempDir dir;
    RecordingDialogs dialogs;
    ServerPanel panel(dialogs);
    panel.server_host_var->setText(QStringLiteral("127.0.0.1"));
    panel.server_port_var->setText(QString::number(free_port()));
    panel.server_dir_var->setText(qpath(dir.path()));
    const auto seen = [&panel] {
        return ServerControls{panel.start_btn->isEnabled(), panel.stop_btn->isEnabled(),
                              !panel.server_host_var->isReadOnly()};
    };
    // Same idea as in the client test: the host field is the sample and these are the rest of its
    // group. The button that opens the folder takes no part in the switching, so it is expected to
    // be enabled both while the server runs and while it is stopped.
    const auto consistent = [&panel](bool settings) {
        for (QLineEdit* field :
             {panel.server_host_var, panel.server_port_var, panel.server_token_var,
              panel.server_dir_var, panel.tls_fields->cert_var, panel.tls_fields->key_var})
            EXPECT_EQ(field->isReadOnly(), !settings);
        EXPECT_EQ(panel.choose_btn->isEnabled(), settings);
        EXPECT_EQ(panel.tls_fields->cert_btn->isEnabled(), settings);
        EXPECT_EQ(panel.tls_fields->key_btn->isEnabled(), settings);
        EXPECT_EQ(panel.remember_token_var->isEnabled(), settings);
        EXPECT_TRUE(panel.open_dir_btn->isEnabled());
    };
    EXPECT_EQ(seen(), server_controls(ServerRun::stopped));
    consistent(true);
    QTest::mouseClick(panel.start_btn, Qt::LeftButton);
    // A failed start is reported in a box, so the text of the first one goes into the failure
    // message. The check for an empty list keeps the message itself from indexing a box that does
    // not exist.
    ASSERT_TRUE(panel.server_running())
        << (dialogs.boxes.empty() ? std::string() : dialogs.boxes[0].text.toStdString());
    EXPECT_EQ(seen(), server_controls(ServerRun::running));
    consistent(false);
    EXPECT_TRUE(panel.server_pin_var->isHidden());  // plain HTTP has no pin
    // Nobody has sent anything to this server, so the click stops it at once and no answer has to
    // be prepared for a question.
    QTest::mouseClick(panel.stop_btn, Qt::LeftButton);
    EXPECT_FALSE(panel.server_running());
    EXPECT_EQ(seen(), server_controls(ServerRun::stopped));
    consistent(true);
    EXPECT_TRUE(dialogs.boxes.empty());
}

// Chunk sizes: whole numbers only; blanks and a plus sign as before.
TEST(ChunkField, TakesOnlyWholeNumbers) {
    TempDir dir;
    RecordingDialogs dialogs;
    ClientPanel panel(std::make_shared<ClientStateManager>(dir / "j.json"), dialogs);
    const QValidator* validator = panel.chunk_var->validator();
    ASSERT_NE(validator, nullptr);
    struct Case {
        const char* text;
        QValidator::State state;
    };
    // Acceptable is a finished value. Intermediate may stand in the field while typing goes on but
    // is not yet a value, which covers the blank field and a lone 0. Invalid is refused as it is
    // typed. The number of twenty nines is larger than 64 bits can hold and must be refused, not
    // wrapped round to a smaller one.
    const Case cases[] = {
        {"4", QValidator::Acceptable},   {" 4 ", QValidator::Acceptable},
        {"+4", QValidator::Acceptable},  {"", QValidator::Intermediate},
        {"0", QValidator::Intermediate}, {"abc", QValidator::Invalid},
        {"1.5", QValidator::Invalid},    {"-1", QValidator::Invalid},
        {"2a", QValidator::Invalid},     {"99999999999999999999", QValidator::Invalid},
    };
    for (const Case& c : cases) {
        // validate() takes the text and the cursor position by non-const reference, so both need
        // variables of their own.
        QString text = QString::fromLatin1(c.text);
        int pos = 0;
        EXPECT_EQ(validator->validate(text, pos), c.state) << c.text;
    }
    // Typed letters do not get in.
    panel.chunk_var->clear();
    // The field was emptied first because typed keys would otherwise join the text already there.
    // Key by key: "1" is taken, "1a" is refused and stays "1", "12" is taken, "12b" is refused,
    // which leaves "12".
    QTest::keyClicks(panel.chunk_var, QStringLiteral("1a2b"));
    EXPECT_EQ(panel.chunk_var->text(), QStringLiteral("12"));
}

// Each test gets a fresh folder. The config folder inside it is not created here, so a window that
// saves into it has to create it first unless the test has done so.
class RememberedSettings : public ::testing::Test {
  protected:
    QString settings_path() const { return qpath(dir_ / "config" / "programa.conf"); }
    TempDir dir_;
    RecordingDialogs dialogs_;
};

TEST_F(RememberedSettings, ClientFieldsComeBackAndTheTokenOnlyWhenAsked) {
    const fs::path journal = dir_ / "client_upload_state.json";
    // The round that keeps the token comes first. The whole config folder is removed at the start
    // of each round, so a token found in the second round could not be a leftover from the first.
    for (const bool remember : {true, false}) {
        SCOPED_TRACE(remember);
        fs::remove_all(dir_ / "config");
        {
            // This window lives in a block of its own so that it is gone before the next one reads
            // the file. The two share nothing but what is on disk.
            PelmoraApp window(dialogs_, journal, settings_at(settings_path()));
            ClientPanel* panel = window.client_panel();
            panel->client_url_var->setText(QStringLiteral("https://192.0.2.7:9000"));
            panel->client_token_var->setText(QStringLiteral("segredo-do-cliente"));
            panel->chunk_var->setText(QStringLiteral("16"));
            panel->parallel_var->setText(QStringLiteral("3"));
            panel->tls_fields->ca_var->setText(QStringLiteral("/etc/ca.pem"));
            panel->tls_fields->pin_var->setText(QStringLiteral("sha256//abc="));
            panel->last_folder = QStringLiteral("/home/alguem/videos");
            panel->remember_token_var->setChecked(remember);
            window.resize(1040, 720);
            // Saves explicitly, without closing the window, so the test does not depend on a close
            // event to get the settings written.
            window.keeper()->remember();
        }
        const fs::path file = (dir_ / "config" / "programa.conf");
        ASSERT_TRUE(fs::exists(file));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // st_mode also holds the type of the file; the mask leaves only the permission bits. 0600
        // is read and write for the owner and nothing for group or others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // never readable by others
        // Searches the raw bytes of the file and not one particular key, so the token must be
        // absent from it altogether when the box was left unticked.
        EXPECT_EQ(read_file(file).find("segredo-do-cliente") != std::string::npos, remember);

        PelmoraApp again(dialogs_, journal, settings_at(settings_path()));
        ClientPanel* panel = again.client_panel();
        EXPECT_EQ(panel->client_url_var->text(), QStringLiteral("https://192.0.2.7:9000"));
        EXPECT_EQ(panel->chunk_var->text(), QStringLiteral("16"));
        EXPECT_EQ(panel->parallel_var->text(), QStringLiteral("3"));
        EXPECT_EQ(panel->tls_fields->ca_var->text(), QStringLiteral("/etc/ca.pem"));
        EXPECT_EQ(panel->tls_fields->pin_var->text(), QStringLiteral("sha256//abc="));
        EXPECT_EQ(panel->last_folder, QStringLiteral("/home/alguem/videos"));
        EXPECT_EQ(panel->remember_token_var->isChecked(), remember);
        // Without a kept token the field falls back to the default one and does not come back
        // blank.
        EXPECT_EQ(panel->client_token_var->text(), remember
                                                       ? QStringLiteral("segredo-do-cliente")
                                                       : QString::fromStdString(DEFAULT_TOKEN));
        EXPECT_EQ(again.size(), QSize(1040, 720));
    }
}

TEST_F(RememberedSettings, UntickingForgetsAKeptTokenAndAFileOpenToOthersIsClosed) {
    const QString path = settings_path();
    fs::create_directories(dir_ / "config");
    write_file(dir_ / "config" / "programa.conf", "");
    // The file exists before the first launch with 0644, readable by everyone. Saving therefore
    // has to narrow the permissions of a file already there, as setting them only on creation
    // would leave it open.
    fs::permissions(dir_ / "config" / "programa.conf", fs::perms(0644));
    {
        UploadApp window(dialogs_, dir_ / "j.json", settings_at(path));
        window.server_tab()->server_token_var->setText(QStringLiteral("segredo-do-servidor"));
        window.server_tab()->remember_token_var->setChecked(true);
        window.server_tab()->server_port_var->setText(QStringLiteral("8123"));
        window.server_tab()->server_dir_var->setText(QStringLiteral("/srv/recebidos"));
        window.keeper()->remember();
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "config" / "programa.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The token was to be remembered, so it has to be in the file. This also gives the later check
    // its meaning: there really was something to remove.
    EXPECT_NE(read_file(dir_ / "config" / "programa.conf").find("segredo-do-servidor"),
              std::string::npos);
    {
        UploadApp window(dialogs_, dir_ / "j.json", settings_at(path));
        EXPECT_EQ(window.server_tab()->server_token_var->text(),
                  QStringLiteral("segredo-do-servidor"));
        EXPECT_EQ(window.server_tab()->server_port_var->text(), QStringLiteral("8123"));
        EXPECT_EQ(window.server_tab()->server_dir_var->text(), QStringLiteral("/srv/recebidos"));
        // The token is still in its field when the box is unticked. Saving must delete the entry
        // written by the previous launch; merely skipping the token would leave the old value in
        // the file.
        window.server_tab()->remember_token_var->setChecked(false);
        window.keeper()->remember();
    }
    EXPECT_EQ(read_file(dir_ / "config" / "programa.conf").find("segredo-do-servidor"),
              std::string::npos);
    // A third launch shows that only the token was forgotten: it is back to the default while the
    // port saved along with it is still 8123.
    UploadApp window(dialogs_, dir_ / "j.json", settings_at(path));
    EXPECT_EQ(window.server_tab()->server_token_var->text(), QString::fromStdString(DEFAULT_TOKEN));
    EXPECT_EQ(window.server_tab()->server_port_var->text(), QStringLiteral("8123"));
}

// A journal left by a session that was cut off: its unfinished uploads are offered once.
TEST(ResumeOffer, QueuesTheInterruptedUploadsOfTheJournalWhenAccepted) {
    TempDir dir;
    write_file(dir / "meio.bin", pattern_bytes(3000));
    write_file(dir / "pronto.bin", pattern_bytes(10));
    Json journal = Json::object();
    // Three entries, of which one qualifies. "a" is unfinished and its file exists; "b" is already
    // complete; "c" is unfinished but its file was never written, so there is nothing to send.
    // That is why the question counts 1.
    journal["uploads"] = {
        {"a",
         {{"file_path", (dir / "meio.bin").string()}, {"file_size", 3000}, {"status", "enviando"}}},
        {"b",
         {{"file_path", (dir / "pronto.bin").string()},
          {"file_size", 10},
          {"status", "concluido"}}},
        {"c",
         {{"file_path", (dir / "sumiu.bin").string()}, {"file_size", 10}, {"status", "preparado"}}},
    };
    write_file(dir / "client_upload_state.json", journal.dump(2));
    // The answers are positions in the list of buttons: 0 is "Retomar", 1 is "Agora nao", and -1
    // is a box closed without choosing. Accepting comes last, so the earlier rounds also show that
    // declining leaves the journal able to make the same offer to the next panel.
    for (const int answer : {-1, 1, 0}) {
        SCOPED_TRACE(answer);
        RecordingDialogs dialogs;
        dialogs.answers_to_give = {answer};
        ClientPanel panel(std::make_shared<ClientStateManager>(dir / "client_upload_state.json"),
                          dialogs);
        // The result is the number of files put in the queue, so a declined offer gives 0, just
        // like having nothing to offer. Only the recorded questions tell the two apart.
        EXPECT_EQ(panel.offer_interrupted_uploads(), answer == 0 ? 1 : 0);
        ASSERT_EQ(dialogs.questions.size(), 1u);
        EXPECT_TRUE(
            dialogs.questions[0].text.startsWith(QStringLiteral("Retomar 1 envios interrompidos?")))
            << dialogs.questions[0].text.toStdString();
        EXPECT_EQ(dialogs.question_answers[0],
                  (QStringList{QStringLiteral("Retomar"), QStringLiteral("Agora nao")}));
        EXPECT_EQ(panel.get_file_list(),
                  answer == 0 ? QStringList{qpath(dir / "meio.bin")} : QStringList{});
        // Already queued: nothing more to offer.
        if (answer == 0) {
            // The journal still lists the upload as unfinished, but its path is now in the queue.
            // The second call must leave it out and ask nothing, which the unchanged number of
            // questions below confirms.
            EXPECT_EQ(panel.offer_interrupted_uploads(), 0);
        }
        EXPECT_EQ(dialogs.questions.size(), 1u);
    }
    // Nothing unfinished: no question at all.
    RecordingDialogs dialogs;
    // This journal file does not exist, which has to count as an empty journal.
    ClientPanel panel(std::make_shared<ClientStateManager>(dir / "other.json"), dialogs);
    EXPECT_EQ(panel.offer_interrupted_uploads(), 0);
    EXPECT_TRUE(dialogs.questions.empty());
}

// Closing asks only while transfers run; the answer decides.
TEST(CloseQuestion, AsksOnlyWhileAQueueRunsAndFollowsTheAnswer) {
    TempDir dir;
    LoopbackSocket silent;  // accepts, never answers: the run stays in its status request
    silent.listen();
    write_file(dir / "a.bin", pattern_bytes(1000));
    // The position of the chosen button, whether the window may then close, and whether the run
    // has been cancelled by it.
    struct Case {
        int answer;
        bool closes;
        bool cancels;
    };
    // Wait, the box closed without an answer, cancel.
    for (const Case& c : {Case{0, false, false}, Case{-1, false, false}, Case{1, true, true}}) {
        SCOPED_TRACE(c.answer);
        RecordingDialogs dialogs;
        PelmoraApp window(dialogs, dir / "j.json", settings_at(qpath(dir / "cfg.conf")));
        ClientPanel* panel = window.client_panel();
        {
            QCloseEvent idle_close;
            // sendEvent runs the window's handler before it returns and only delivers the event.
            // The window is therefore still usable after an accepted close, and the same one goes
            // on to the busy case below.
            QCoreApplication::sendEvent(&window, &idle_close);
            EXPECT_TRUE(idle_close.isAccepted());  // nothing running: no question
            EXPECT_TRUE(dialogs.questions.empty());
        }
        panel->add_paths({qpath(dir / "a.bin")});
        panel->client_url_var->setText(QStringLiteral("http://127.0.0.1:%1").arg(silent.port()));
        panel->start_upload();
        // The question is asked and answered inside the handling of the close event, so the answer
        // has to be in place before the event is sent.
        dialogs.answers_to_give = {c.answer};
        // A Qt event starts out accepted. Finding it not accepted afterwards means that the window
        // refused to close.
        QCloseEvent close;
        QCoreApplication::sendEvent(&window, &close);
        ASSERT_EQ(dialogs.questions.size(), 1u);
        EXPECT_EQ(dialogs.questions[0].title, QStringLiteral("Transferencias em andamento"));
        EXPECT_TRUE(dialogs.questions[0].text.startsWith(
            QStringLiteral("Transferencias em andamento: a fila do cliente esta enviando")));
        const QStringList offered = dialogs.question_answers[0];
        // Stops here if fewer than two buttons were offered, since the next checks index the first
        // two.
        ASSERT_GE(offered.size(), 2);
        EXPECT_EQ(offered[0], WindowKeeper::wait_answer());
        EXPECT_EQ(offered[1], WindowKeeper::cancel_answer());
        // A queue ends by itself: going on in the background is always offered for it.
        EXPECT_EQ(offered.size(), 3);
        EXPECT_EQ(close.isAccepted(), c.closes);
        EXPECT_EQ(panel->uploader->is_cancelled(), c.cancels);
        // After "wait" the run goes on against a server that never answers and would not end by
        // itself, so it is cancelled here. In the last case the answer has already done so.
        if (!c.cancels) panel->cancel_upload();
        ASSERT_TRUE(wait_until([&] { return panel->run_state() == ClientRun::idle; }));
        // The window of this round is destroyed at the end of the loop body, so its workers must
        // be finished by then.
        EXPECT_TRUE(wait_until([&] { return panel->active_workers() == 0; }));
    }
}

// Stopping a server that senders are using asks first; unused, it stops at once. What it is
// receiving is the store's account of it, at the moment of the question.
TEST(CloseQuestion, StoppingAServerThatReceivesAsksFirst) {
    SERVER_STATE.log_queue.take_all();
    TempDir dir;
    RecordingDialogs dialogs;
    UploadApp window(dialogs, dir / "j.json");
    ServerPanel* server = window.server_tab();
    server->server_host_var->setText(QStringLiteral("127.0.0.1"));
    server->server_port_var->setText(QString::number(free_port()));
    server->server_token_var->setText(QStringLiteral("segredo"));
    server->server_dir_var->setText(qpath(dir / "base"));
    server->start_server();
    ASSERT_TRUE(server->server_running());
    EXPECT_FALSE(server->uploads_in_progress());
    // The first chunk of a file of three arrives.
    const std::string bytes = "abc";
    write_file(dir / "video.mkv", bytes);
    ProtocolClient sender(server->local_url().toStdString(), "segredo");
    const std::string id(40, 'a');
    const std::string digest = sha256_hex(bytes);
    // Every chunk is one byte, so its number is also its offset in the file, and index is passed
    // for both. chunk(0) sends "a" and chunk(2) sends "c". The digest is that of the whole file
    // and is the same in each call.
    const auto chunk = [&](std::uint64_t index) {
        sender.send_chunk({id, "video.mkv", 3, index, 3, digest, dir / "video.mkv", -1, index, 1});
    };
    chunk(0);
    // Asked right after the chunk was sent, with no event processed in between. The answer must
    // come straight from the store, while the tooltip below changes only when the window's thread
    // gets its turn.
    EXPECT_TRUE(server->uploads_in_progress());
    ASSERT_EQ(server->uploads_being_received().size(), 1u);
    EXPECT_EQ(server->uploads_being_received()[0].file_name, "video.mkv");
    EXPECT_EQ(server->uploads_being_received()[0].chunks_held, 1);
    // Told to the window's thread: the status line's tooltip names it.
    EXPECT_TRUE(wait_until([&] {
        return server->server_status_var->toolTip() ==
               QStringLiteral("Recebendo video.mkv: 1 de 3 partes");
    }));

    // Position 0 is "wait", as in the question on closing. It is set before the click because the
    // question is answered while the click is being handled.
    dialogs.answers_to_give = {0};  // wait
    QTest::mouseClick(server->stop_btn, Qt::LeftButton);
    ASSERT_EQ(dialogs.questions.size(), 1u);
    EXPECT_TRUE(server->server_running());
    // Closing the window asks too; answered "wait", it stays.
    dialogs.answers_to_give = {0};
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    EXPECT_FALSE(close.isAccepted());
    // The list of questions keeps growing through the test: entry 0 came from the stop button,
    // entry 1 from closing the window.
    ASSERT_EQ(dialogs.questions.size(), 2u);
    EXPECT_TRUE(dialogs.questions[1].text.contains(QStringLiteral("o servidor esta recebendo")));

    // Finalised, under a numbered name since the day's folder has a video.mkv: no longer in
    // progress.
    const LocalDate day = local_date_today();
    // The file already there holds "x" and the one being sent "abc". With the same name but other
    // content it must be neither replaced nor taken for the same upload, so the new one is filed
    // as video_1.mkv.
    write_file(dir / "base" / "final" / day.year / day.month / day.day / "video.mkv", "x");
    chunk(1);
    chunk(2);
    // Possible only now that all three chunks are held. The id ties this call to the chunks sent
    // before, and the digest covers the bytes put together, "abc".
    const FiledUpload filed = sender.finalize(id, "video.mkv", 3, digest);
    EXPECT_EQ(fs::path(filed.saved_path).filename(), "video_1.mkv");
    EXPECT_FALSE(server->uploads_in_progress());
    EXPECT_TRUE(wait_until([&] { return server->server_status_var->toolTip().isEmpty(); }));
    // No answer is prepared this time. With the upload filed, the stop button must work without
    // asking, so the count of questions stays at 2.
    QTest::mouseClick(server->stop_btn, Qt::LeftButton);
    EXPECT_EQ(dialogs.questions.size(), 2u);
    EXPECT_FALSE(server->server_running());
}

}  // namespace
}  // namespace velkaro::testing

namespace velkaro::testing {
namespace {

// The transfer table's rows through a real queue: statuses, where each file landed, the history
// kept between launches, "Copiar caminho" and clearing.
TEST(TransferTable, RowsFollowTheRunAndFinishedOnesStayAsHistory) {
    SERVER_STATE.log_queue.take_all();
    TempDir dir;
    TestServer server;
    RecordingDialogs dialogs;
    const QString config = qpath(dir / "cfg.ini");
    // With chunks of 1 MB this file takes three: two full ones and a last one of 10 bytes. Those
    // 10 bytes vanish in rounding, so the size column still reads 2.00 MB.
    write_file(dir / "envio" / "a.bin", pattern_bytes(2 * 1024 * 1024 + 10, 4));
    write_file(dir / "envio" / "b.txt", "pequeno");
    // Same name and content as the file in envio but another path. The table takes it as a row of
    // its own, and it is the server that recognises it as already held.
    write_file(dir / "copia" / "b.txt", "pequeno");
    {
        PelmoraApp window(dialogs, dir / "j.json", settings_at(config));
        ClientPanel* panel = window.client_panel();
        TransferModel* table = panel->transfers;
        panel->client_url_var->setText(QString::fromStdString(server.url()));
        panel->client_token_var->setText(QString::fromStdString(server.token()));
        panel->chunk_var->setText(QStringLiteral("1"));
        // The order given here fixes the rows: 0 is a.bin, 1 and 2 are the two b.txt, and 3 is a
        // file that does not exist, which is queued all the same and fails only in the run.
        panel->add_paths({qpath(dir / "envio" / "a.bin"), qpath(dir / "envio" / "b.txt"),
                          qpath(dir / "copia" / "b.txt"), qpath(dir / "sumiu.bin")});
        ASSERT_EQ(table->count(), 4);
        EXPECT_EQ(table->data(table->index(0, TransferModel::NAME), Qt::DisplayRole).toString(),
                  QStringLiteral("a.bin"));
        EXPECT_EQ(table->data(table->index(0, TransferModel::SIZE), Qt::DisplayRole).toString(),
                  QStringLiteral("2.00 MB"));
        for (int r = 0; r < 4; ++r) EXPECT_EQ(table->row(r).status, TransferStatus::waiting);

        QTest::mouseClick(panel->upload_btn, Qt::LeftButton);
        // The button is disabled for as long as the run lasts, so its return marks the end of the
        // run. This relies on the click above having started the run before returning.
        ASSERT_TRUE(wait_until([&] { return panel->upload_btn->isEnabled(); }));
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0].title, QStringLiteral("Sucesso"));
        EXPECT_EQ(table->row(0).status, TransferStatus::done);
        EXPECT_EQ(table->row(1).status, TransferStatus::done);
        EXPECT_EQ(table->row(2).status, TransferStatus::on_server);  // same name, size, content
        EXPECT_EQ(table->row(3).status, TransferStatus::failed);     // gone before the run
        EXPECT_EQ(table->data(table->index(2, TransferModel::STATUS), Qt::DisplayRole).toString(),
                  QStringLiteral("ja estava no servidor"));
        for (int r = 0; r < 3; ++r) {
            // The stored name must end in the sender's own file name. For row 2 that rules out a
            // numbered copy such as b_1.txt.
            EXPECT_TRUE(table->row(r).saved_path.endsWith(QFileInfo(table->row(r).path).fileName()))
                << table->row(r).saved_path.toStdString();
            EXPECT_EQ(table->row(r).pct, 100.0);
        }
        // Both rows lead to the one stored file, so the path of an upload that was already on the
        // server is usable too.
        EXPECT_EQ(table->row(1).saved_path, table->row(2).saved_path);
        // What is left to send is the one that failed.
        EXPECT_EQ(panel->get_file_list(), QStringList{qpath(dir / "sumiu.bin")});

        panel->files_listbox->select_row(0);
        // The failed row is selected along with a finished one. It has no stored path, so the
        // clipboard must hold just the path of row 0, without an empty line for the other.
        panel->files_listbox->select_row(3);
        QTest::mouseClick(panel->copy_path_btn, Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), table->row(0).saved_path);
        // "Limpar Lista" takes the queue away, never the history.
        QTest::mouseClick(panel->clear_btn, Qt::LeftButton);
        // Only the failed row counted as queue; the three finished ones remain, including the one
        // that was already on the server.
        EXPECT_EQ(table->count(), 3);
        window.keeper()->remember();
    }
    {
        // The next launch shows the history.
        PelmoraApp window(dialogs, dir / "j.json", settings_at(config));
        TransferModel* table = window.client_panel()->transfers;
        ASSERT_EQ(table->count(), 3);
        EXPECT_EQ(table->history_count(), 3);
        EXPECT_EQ(table->row(2).status, TransferStatus::on_server);
        EXPECT_TRUE(table->row(0).saved_path.endsWith(QStringLiteral("a.bin")));
        // Rows restored as history are not pending, so a new launch does not send them again.
        EXPECT_TRUE(window.client_panel()->get_file_list().isEmpty());
        QTest::mouseClick(window.client_panel()->clear_history_btn, Qt::LeftButton);
        EXPECT_EQ(table->count(), 0);
        // Clearing changes only the table in memory. Saving afterwards is what replaces the stored
        // history, and the third launch below checks that it stays empty.
        window.keeper()->remember();
    }
    PelmoraApp window(dialogs, dir / "j.json", settings_at(config));
    EXPECT_EQ(window.client_panel()->transfers->count(), 0);
}

// A cancelled file says, in its row and on the file bar, how much of it the server holds.
TEST(TransferTable, CancelledFileShowsTheChunksHeld) {
    SERVER_STATE.log_queue.take_all();
    TempDir dir;
    TestServer server;
    RecordingDialogs dialogs;
    ClientPanel panel(std::make_shared<ClientStateManager>(dir / "j.json"), dialogs);
    write_file(dir / "grande.bin", pattern_bytes(6 * 1024 * 1024, 9));
    panel.client_url_var->setText(QString::fromStdString(server.url()));
    panel.client_token_var->setText(QString::fromStdString(server.token()));
    panel.chunk_var->setText(QStringLiteral("1"));
    panel.add_paths({qpath(dir / "grande.bin")});
    // Cancel as soon as the second chunk is reported sent.
    QObject::connect(panel.client_log, &QPlainTextEdit::textChanged, &panel, [&panel] {
        // This runs on every change of the log. Cancelling moves the state away from running, so
        // later changes, including any made during the cancel itself, do not cancel a second time.
        if (panel.run_state() == ClientRun::running &&
            panel.client_log->toPlainText().contains(QStringLiteral("chunk 2/6 enviado")))
            panel.cancel_upload();
    });
    panel.start_upload();
    ASSERT_TRUE(wait_until([&] { return panel.run_state() == ClientRun::idle; }));
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_EQ(panel.transfers->row(0).status, TransferStatus::cancelled);
    // At least the two chunks sent before the cancel; a chunk under way may have gone too.
    const QString label = panel.file_progress_label->text();
    EXPECT_TRUE(label.startsWith(QStringLiteral("Upload cancelado: "))) << label.toStdString();
    EXPECT_TRUE(label.contains(QStringLiteral(" de 6 chunks no servidor | ")))
        << label.toStdString();
    // Two of six chunks are 33.33 percent, and 0.01 allows for rounding. The exact share depends
    // on how far the chunk under way got, so only a lower bound and "not complete" can be checked.
    EXPECT_GE(panel.file_progress_value(), 100.0 * 2 / 6 - 0.01);
    EXPECT_LT(panel.file_progress_value(), 100.0);
    EXPECT_EQ(panel.get_file_list(), QStringList{qpath(dir / "grande.bin")});  // still queued
    EXPECT_TRUE(wait_until([&] { return panel.active_workers() == 0; }));
}

// "Pausar" stops after the requests in flight and keeps the queue, nothing cancelled or failed;
// "Continuar" sends the rest: each file filed once, byte for byte, and no chunk sent twice.
TEST(TransferTable, PauseKeepsTheQueueAndContinueSendsOnlyTheRest) {
    SERVER_STATE.log_queue.take_all();
    TempDir dir;
    TestServer server;
    RecordingDialogs dialogs;
    ClientPanel panel(std::make_shared<ClientStateManager>(dir / "j.json"), dialogs);
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    for (unsigned i = 0; i < names.size(); ++i)
        write_file(dir / names[i], pattern_bytes(3 * 1024 * 1024, 20 + i));
    panel.client_url_var->setText(QString::fromStdString(server.url()));
    panel.client_token_var->setText(QString::fromStdString(server.token()));
    // Files of 3 MB in chunks of 1 MB give three chunks each, which is where the "1/3" awaited
    // below comes from.
    panel.chunk_var->setText(QStringLiteral("1"));
    for (const std::string& name : names) panel.add_paths({qpath(dir / name)});
    EXPECT_FALSE(panel.pause_btn->isEnabled());
    // The handler searches the whole log, and the awaited line stays in it. Without this flag the
    // first new log line after "Continuar" would pause the queue again.
    bool paused_once = false;
    QObject::connect(panel.client_log, &QPlainTextEdit::textChanged, &panel, [&] {
        if (!paused_once && panel.run_state() == ClientRun::running &&
            panel.client_log->toPlainText().contains(QStringLiteral("b.bin: chunk 1/3 enviado"))) {
            paused_once = true;
            QTest::mouseClick(panel.pause_btn, Qt::LeftButton);
        }
    });
    panel.start_upload();
    ASSERT_TRUE(wait_until([&] { return panel.run_state() == ClientRun::idle; }));
    EXPECT_TRUE(dialogs.boxes.empty());
    EXPECT_TRUE(panel.paused());
    // The files go in the order they were queued. a.bin was complete before b.bin reported its
    // first chunk; b.bin stopped part of the way, and c.bin never started, yet both end up paused.
    EXPECT_EQ(panel.transfers->row(0).status, TransferStatus::done);
    EXPECT_EQ(panel.transfers->row(1).status, TransferStatus::paused);
    EXPECT_EQ(panel.transfers->row(2).status, TransferStatus::paused);
    EXPECT_EQ(status_text(TransferStatus::paused), QStringLiteral("pausado"));
    EXPECT_EQ(panel.client_status_var->text(), QStringLiteral("Status: pausado"));
    EXPECT_TRUE(
        panel.client_log->toPlainText().contains(QStringLiteral("Upload pausado pelo usuario.")));
    EXPECT_EQ(panel.pause_btn->text(), QStringLiteral("Co&ntinuar"));
    EXPECT_TRUE(panel.pause_btn->isEnabled());
    EXPECT_EQ(panel.get_file_list().size(), 2);  // b and c are still queued

    QTest::mouseClick(panel.pause_btn, Qt::LeftButton);
    // The state was idle before this click too. The wait means something only because the click
    // puts the panel in the running state before it returns.
    ASSERT_TRUE(wait_until([&] { return panel.run_state() == ClientRun::idle; }));
    EXPECT_FALSE(panel.paused());
    EXPECT_EQ(panel.pause_btn->text(), QStringLiteral("Pau&sar"));
    const QString log = panel.client_log->toPlainText();
    for (int r = 0; r < 3; ++r) {
        const std::string& name = names[static_cast<std::size_t>(r)];
        SCOPED_TRACE(name);
        EXPECT_EQ(panel.transfers->row(r).status, TransferStatus::done);
        // The log spans both runs, so a count of 1 rules out two faults at once: a chunk never
        // reported and one sent again after the pause. The lines of a.bin come from the first run
        // alone.
        for (int chunk = 1; chunk <= 3; ++chunk)
            EXPECT_EQ(log.count(QString::fromStdString(name + ": chunk " + std::to_string(chunk) +
                                                       "/3 enviado")),
                      1);
        // The test server stores its files on this machine, so the path it reported can be opened
        // directly and compared with the source.
        EXPECT_EQ(read_file(panel.transfers->row(r).saved_path.toStdString()),
                  read_file(dir / name));
    }
    EXPECT_TRUE(wait_until([&] { return panel.active_workers() == 0; }));
}

TEST(TransferTable, ModelRefusesDuplicatesAndKeepsOnlyFinishedRowsAsHistory) {
    TransferModel model;
    EXPECT_TRUE(model.add(QStringLiteral("/x/a")));
    EXPECT_FALSE(model.add(QStringLiteral("/x/../x/a")));  // the same file
    EXPECT_TRUE(model.add(QStringLiteral("/x/b")));
    model.set_status(0, TransferStatus::done);
    model.set_saved_path(0, QStringLiteral("/srv/final/a"));
    model.set_status(1, TransferStatus::failed, QStringLiteral("Erro no chunk 0"));
    // Only rows still to be sent block a duplicate. Row 0 is done, so the same path gets a new
    // row, number 2, and the old one stays as history.
    EXPECT_TRUE(model.add(QStringLiteral("/x/a")));  // finished: it may be sent again
    // A failed file is still pending, so it is listed along with the new one, in row order.
    EXPECT_EQ(model.pending_paths(), (QStringList{"/x/b", "/x/a"}));
    EXPECT_EQ(model.data(model.index(1, TransferModel::STATUS), Qt::ToolTipRole).toString(),
              QStringLiteral("Erro no chunk 0"));
    // A row a run uses stays.
    model.set_in_run(1, true);
    // Of the two pending rows, number 2 goes and number 1 stays because it is marked as in use,
    // which leaves 2. Once the mark is off, the next call removes that row too and only the
    // finished one is left.
    model.clear_pending();
    EXPECT_EQ(model.count(), 2);
    model.set_in_run(1, false);
    model.clear_pending();
    EXPECT_EQ(model.count(), 1);

    const Json history = model.history_json();
    ASSERT_EQ(history.size(), 1u);
    TransferModel again;
    again.load_history(history);
    // A number, an entry without a path and a plain string: each is skipped without stopping the
    // load, and the row loaded just before is left as it was.
    again.load_history(Json::parse(R"([3, {"status": "concluido"}, "x"])"));  // nothing usable
    ASSERT_EQ(again.count(), 1);
    EXPECT_EQ(again.row(0).saved_path, QStringLiteral("/srv/final/a"));
    EXPECT_EQ(again.row(0).status, TransferStatus::done);
}

}  // namespace
}  // namespace velkaro::testing

namespace velkaro::testing {
namespace {

// Files dropped on the server tab of ostrivel join the client's queue, which comes to the front.
TEST(Drops, AnywhereOnTheWindowFillTheQueue) {
    TempDir dir;
    RecordingDialogs dialogs;
    UploadApp window(dialogs, dir / "j.json");
    // The server tab is in front at the start, so the change of tab checked at the end can only
    // come from the drop.
    ASSERT_EQ(window.notebook()->currentIndex(), 0);
    QMimeData mime;
    // Neither path exists. A drop only queues them, in the order given, and does not look for the
    // files.
    mime.setUrls({QUrl::fromLocalFile("/z/um.bin"), QUrl::fromLocalFile("/z/dois.bin")});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // In a real drag Qt delivers the drop only where the drag was accepted on entering, so the
    // window has to accept this event as well. Both are sent to the window itself, not to the
    // list.
    QCoreApplication::sendEvent(&window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    EXPECT_EQ(window.client_tab()->get_file_list(), (QStringList{"/z/um.bin", "/z/dois.bin"}));
    EXPECT_EQ(window.notebook()->currentWidget(), window.client_tab());
}

}  // namespace
}  // namespace velkaro::testing
