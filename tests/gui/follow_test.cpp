// Following a transfer in the client panel: the row menu and its keys, sorting, the status of a
// row that waits to retry or has stalled, what a failed row keeps, the tokens, the closing
// questions and the remembered divider. Against real servers on loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSplitter>
#include <QTest>
#include <filesystem>
#include <memory>

#include "apps/ostrivel/upload_app.h"
#include "apps/pelmora/pelmora_app.h"
#include "client/client_state.h"
#include "client/transfer_rate.h"
#include "common/constants.h"
#include "gui/client_panel.h"
#include "gui/display_format.h"
#include "gui/file_queue_list.h"
#include "gui/progress_text.h"
#include "gui/random_token.h"
#include "gui/server_panel.h"
#include "gui/settings_file.h"
#include "gui/transfer_model.h"
#include "gui/window_fit.h"
#include "gui/window_keeper.h"
#include "server/server_state.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro::testing {
namespace {

namespace fs = std::filesystem;

QString cell(const ClientPanel& panel, int row, int column) {
    return panel.transfers->data(panel.transfers->index(row, column), Qt::DisplayRole).toString();
}

// Passes the traffic of each connection to a real server until told to stall: from then on it
// neither forwards nor answers, as a server that stops answering.
class StallingProxy {
  public:
    explicit StallingProxy(int target_port) : target_port_(target_port) {
        socket_.listen();
        thread_ = std::thread([this] { run(); });
    }
    ~StallingProxy() {
        stopping_ = true;
        thread_.join();
        for (const auto& [client, upstream] : pairs_) {
            ::close(client);
            ::close(upstream);
        }
        for (int fd : held_) ::close(fd);
    }
    StallingProxy(const StallingProxy&) = delete;
    StallingProxy& operator=(const StallingProxy&) = delete;

    void stall() { stalled_ = true; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.port()); }

  private:
    int connect_upstream() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(target_port_));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // false when the connection ended.
    static bool pass(int from, int to) {
        char buf[65536];
        const ssize_t got = ::recv(from, buf, sizeof buf, 0);
        if (got <= 0) return false;
        ssize_t sent = 0;
        while (sent < got) {
            const ssize_t n = ::send(to, buf + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    void run() {
        while (!stopping_) {
            std::vector<pollfd> fds{{socket_.fd(), POLLIN, 0}};
            const bool stalled = stalled_;
            if (!stalled) {
                for (const auto& [client, upstream] : pairs_) {
                    fds.push_back({client, POLLIN, 0});
                    fds.push_back({upstream, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const int client = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                if (stalled) {
                    held_.push_back(client);  // accepted, never answered
                    continue;
                }
                const int upstream = connect_upstream();
                if (upstream < 0) {
                    ::close(client);
                    continue;
                }
                pairs_.emplace_back(client, upstream);
                continue;
            }
            for (size_t i = 0; !stalled && i < pairs_.size(); ++i) {
                const short from_client = fds[1 + 2 * i].revents;
                const short from_upstream = fds[2 + 2 * i].revents;
                bool open = true;
                if (from_client != 0) open = pass(pairs_[i].first, pairs_[i].second);
                if (open && from_upstream != 0) open = pass(pairs_[i].second, pairs_[i].first);
                if (!open) {
                    ::close(pairs_[i].first);
                    ::close(pairs_[i].second);
                    pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
                    break;  // the poll set no longer matches
                }
            }
        }
    }

    int target_port_;
    LoopbackSocket socket_;
    std::vector<std::pair<int, int>> pairs_;
    std::vector<int> held_;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class FollowTest : public ::testing::Test {
  protected:
    void SetUp() override { SERVER_STATE.log_queue.take_all(); }

    std::unique_ptr<ClientPanel> make_panel() {
        return std::make_unique<ClientPanel>(std::make_shared<ClientStateManager>(dir_ / "j.json"),
                                             dialogs_);
    }
    QString file(const std::string& name, size_t size) {
        write_file(dir_ / name, pattern_bytes(size));
        return qpath(dir_ / name);
    }

    TempDir dir_;
    RecordingDialogs dialogs_;
};

// Each step of the row menu, and its key, on a table of rows in every state it acts on.
TEST_F(FollowTest, RowMenuActsOnTheSelectedRowsAndItsKeysDoTheSame) {
    auto panel = make_panel();
    TransferModel& model = *panel->transfers;
    panel->add_paths({file("falhou.bin", 10), file("pronto.bin", 20), file("fila.bin", 30)});
    model.set_status(0, TransferStatus::failed,
                     QStringLiteral("HTTP 507: sem espaco no disco do servidor, texto inteiro"));
    model.set_saved_path(1, QStringLiteral("/srv/final/2026/pronto.bin"));
    model.set_status(1, TransferStatus::done);

    struct Case {
        int row;
        bool retry, remove, open, copy, error;
    };
    for (const Case& c :
         {Case{0, true, true, true, false, true}, Case{1, false, true, true, true, false},
          Case{2, false, true, true, false, false}}) {
        SCOPED_TRACE(c.row);
        panel->files_listbox->clearSelection();
        panel->files_listbox->select_row(c.row);
        panel->update_row_actions();
        EXPECT_EQ(panel->retry_action->isEnabled(), c.retry);
        EXPECT_EQ(panel->remove_action->isEnabled(), c.remove);
        EXPECT_EQ(panel->open_folder_action->isEnabled(), c.open);
        EXPECT_EQ(panel->copy_path_action->isEnabled(), c.copy);
        EXPECT_EQ(panel->show_error_action->isEnabled(), c.error);
    }
    EXPECT_EQ(panel->retry_action->text(), QStringLiteral("Tentar novamente"));
    EXPECT_EQ(panel->remove_action->text(), QStringLiteral("Remover"));
    EXPECT_EQ(panel->open_folder_action->text(), QStringLiteral("Abrir pasta"));
    EXPECT_EQ(panel->copy_path_action->text(), QStringLiteral("Copiar caminho"));
    EXPECT_EQ(panel->show_error_action->text(), QStringLiteral("Mostrar erro"));

    // Enter on a failed row shows its whole error; on another, its local folder.
    panel->files_listbox->clearSelection();
    panel->files_listbox->select_row(0);
    QTest::keyClick(panel->files_listbox, Qt::Key_Return);
    ASSERT_EQ(dialogs_.boxes.size(), 1u);
    EXPECT_EQ(dialogs_.boxes[0].text,
              QStringLiteral("falhou.bin:\nHTTP 507: sem espaco no disco do servidor, texto "
                             "inteiro"));
    panel->files_listbox->clearSelection();
    panel->files_listbox->select_row(2);
    QTest::keyClick(panel->files_listbox, Qt::Key_Enter);
    EXPECT_EQ(dialogs_.opened_folders, QStringList{qpath(dir_.path())});
    panel->open_folder_action->trigger();
    EXPECT_EQ(dialogs_.opened_folders.size(), 2);

    // Ctrl+C and "Copiar caminho": where the file landed.
    panel->files_listbox->clearSelection();
    panel->files_listbox->select_row(1);
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(panel->files_listbox, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("/srv/final/2026/pronto.bin"));
    QGuiApplication::clipboard()->clear();
    panel->copy_path_action->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("/srv/final/2026/pronto.bin"));

    // Delete and "Remover" take rows out of the table.
    QTest::keyClick(panel->files_listbox, Qt::Key_Delete);
    EXPECT_EQ(model.count(), 2);
    panel->files_listbox->clearSelection();
    panel->files_listbox->select_row(1);
    panel->remove_action->trigger();
    ASSERT_EQ(model.count(), 1);
    EXPECT_EQ(model.row(0).status, TransferStatus::failed);
}

// "Tentar novamente" sends a failed file again, from what the server holds.
TEST_F(FollowTest, RetryFromTheMenuSendsTheFailedFileAgain) {
    TestServer server;
    auto panel = make_panel();
    panel->client_url_var->setText(QString::fromStdString(server.url()));
    panel->client_token_var->setText(QString::fromStdString(server.token()));
    panel->add_paths({file("de-novo.bin", 3000)});
    panel->transfers->set_status(0, TransferStatus::failed, QStringLiteral("HTTP 503"));
    panel->files_listbox->select_row(0);
    panel->update_row_actions();
    ASSERT_TRUE(panel->retry_action->isEnabled());
    panel->retry_action->trigger();
    ASSERT_TRUE(wait_until([&] { return panel->run_state() == ClientRun::idle; }));
    EXPECT_EQ(panel->transfers->row(0).status, TransferStatus::done);
    EXPECT_TRUE(wait_until([&] { return panel->active_workers() == 0; }));
}

// A header click sorts the view by that column and back; the queue's own order stays, and new
// files join the queue above the history.
TEST_F(FollowTest, SortsByAnyColumnAndKeepsTheQueueAboveTheHistory) {
    auto panel = make_panel();
    TransferModel& model = *panel->transfers;
    model.load_history(Json::array({{{"file_path", "/x/velho.bin"},
                                     {"file_size", 5},
                                     {"status", "concluido"},
                                     {"saved_path", "/srv/velho.bin"}}}));
    panel->add_paths(
        {file("b-medio.bin", 2000), file("a-grande.bin", 9000), file("c-pequeno.bin", 100)});
    // The queue in the order given, the history below it.
    const QStringList queued{"b-medio.bin", "a-grande.bin", "c-pequeno.bin", "velho.bin"};
    for (int r = 0; r < model.count(); ++r)
        EXPECT_EQ(cell(*panel, r, TransferModel::NAME), queued[r]);

    FileQueueList* view = panel->files_listbox;
    const auto shown = [view] {
        QStringList names;
        for (int r = 0; r < view->model()->rowCount(); ++r)
            names.append(view->model()->index(r, TransferModel::NAME).data().toString());
        return names;
    };
    struct Case {
        int column;
        Qt::SortOrder order;
        QStringList names;
    };
    for (const Case& c : {Case{TransferModel::NAME,
                               Qt::AscendingOrder,
                               {"a-grande.bin", "b-medio.bin", "c-pequeno.bin", "velho.bin"}},
                          Case{TransferModel::SIZE,
                               Qt::AscendingOrder,
                               {"velho.bin", "c-pequeno.bin", "b-medio.bin", "a-grande.bin"}},
                          Case{TransferModel::SIZE,
                               Qt::DescendingOrder,
                               {"a-grande.bin", "b-medio.bin", "c-pequeno.bin", "velho.bin"}},
                          Case{TransferModel::PROGRESS,
                               Qt::DescendingOrder,
                               // Ties keep the order they had.
                               {"velho.bin", "a-grande.bin", "b-medio.bin", "c-pequeno.bin"}}}) {
        SCOPED_TRACE(c.column);
        view->sortByColumn(c.column, c.order);
        EXPECT_EQ(shown(), c.names);
    }
    // Selection speaks of the model's rows whatever the view's order.
    view->clearSelection();
    view->selectionModel()->select(view->model()->index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(view->selected_rows(), std::vector<int>{3});
    // Back to the queue's own order.
    view->header()->setSortIndicator(-1, Qt::AscendingOrder);
    EXPECT_EQ(shown(), queued);
}

// A request that fails waits to be sent again, and the row says so with its countdown and no
// speed; once the retries run out, the row and the file bar keep the share the server holds.
TEST_F(FollowTest, RetryCountdownThenTheFailedRowKeepsTheServersShare) {
    auto server = std::make_unique<TestServer>();
    auto panel = make_panel();
    panel->client_url_var->setText(QString::fromStdString(server->url()));
    panel->client_token_var->setText(QString::fromStdString(server->token()));
    panel->chunk_var->setText(QStringLiteral("1"));
    panel->add_paths({file("grande.bin", 6 * 1024 * 1024)});
    QStringList retry_texts;
    QString speed_while_retrying = QStringLiteral("-");
    QString left_while_retrying = QStringLiteral("-");
    QObject::connect(panel->transfers, &QAbstractItemModel::dataChanged, panel.get(), [&] {
        const TransferRow& r = panel->transfers->row(0);
        // The server goes away after the second chunk: the next requests fail at once.
        if (server && r.chunks_held >= 2) server.reset();
        // Read at one instant: once the countdown is over the retry has gone out and the row
        // says "enviando" again, even before the next tick clears the flag.
        const auto now = TransferRate::Clock::now();
        if (r.retrying && now < r.retry_at) {
            const QString text = panel->transfers->status_shown(0, now);
            if (!retry_texts.contains(text)) retry_texts.append(text);
            speed_while_retrying = cell(*panel, 0, TransferModel::SPEED);
            left_while_retrying = cell(*panel, 0, TransferModel::LEFT);
        }
    });
    panel->start_upload();
    ASSERT_TRUE(wait_until([&] { return panel->run_state() == ClientRun::idle; }));
    ASSERT_FALSE(retry_texts.isEmpty());
    const QRegularExpression countdown(
        QStringLiteral(R"(^tentando novamente em \d+ s, tentativa (\d) de 5$)"));
    for (const QString& text : retry_texts) {
        EXPECT_TRUE(countdown.match(text).hasMatch()) << text.toStdString();
    }
    EXPECT_TRUE(retry_texts.first().endsWith(QStringLiteral("tentativa 1 de 5")));
    EXPECT_TRUE(retry_texts.last().endsWith(QStringLiteral("tentativa 5 de 5")));
    EXPECT_EQ(speed_while_retrying, QString());
    EXPECT_EQ(left_while_retrying, QString());

    const TransferRow& r = panel->transfers->row(0);
    EXPECT_EQ(r.status, TransferStatus::failed);
    EXPECT_GE(r.chunks_held, 2u);
    EXPECT_NEAR(r.pct, 100.0 * static_cast<double>(r.chunks_held) / 6, 0.01);
    EXPECT_EQ(cell(*panel, 0, TransferModel::STATUS), QStringLiteral("falhou"));
    EXPECT_NEAR(panel->file_progress_value(), r.pct, 0.01);
    EXPECT_EQ(panel->file_progress_label->text(),
              QStringLiteral("Falha no envio: %1 de 6 chunks no servidor | %2%")
                  .arg(r.chunks_held)
                  .arg(QString::number(panel->file_progress_value(), 'f', 2)));
    EXPECT_TRUE(wait_until([&] { return panel->active_workers() == 0; }));
}

// A server that stops answering in the middle of a file: after ten quiet seconds the row says it
// has stalled, with no speed and no time left.
TEST_F(FollowTest, ARowWithoutProgressForTenSecondsSaysItHasStalled) {
    TestServer server;
    StallingProxy proxy(server.port());
    auto panel = make_panel();
    panel->client_url_var->setText(QString::fromStdString(proxy.url()));
    panel->client_token_var->setText(QString::fromStdString(server.token()));
    panel->chunk_var->setText(QStringLiteral("1"));
    panel->add_paths({file("lento.bin", 6 * 1024 * 1024)});
    QObject::connect(panel->transfers, &QAbstractItemModel::dataChanged, panel.get(), [&] {
        if (panel->transfers->row(0).chunks_held >= 2) proxy.stall();
    });
    panel->start_upload();
    ASSERT_TRUE(wait_until([&] { return panel->transfers->row(0).stalled; }));
    EXPECT_TRUE(cell(*panel, 0, TransferModel::STATUS)
                    .startsWith(QStringLiteral("parado: sem progresso ha ")))
        << cell(*panel, 0, TransferModel::STATUS).toStdString();
    EXPECT_EQ(cell(*panel, 0, TransferModel::SPEED), QString());
    EXPECT_EQ(cell(*panel, 0, TransferModel::LEFT), QString());
    // The line of totals counts no speed either.
    EXPECT_TRUE(panel->speed_label->text().contains(QStringLiteral("Velocidade: 0.0 B/s")))
        << panel->speed_label->text().toStdString();
    panel->cancel_upload();
    ASSERT_TRUE(wait_until([&] { return panel->run_state() == ClientRun::idle; }));
    EXPECT_TRUE(wait_until([&] { return panel->active_workers() == 0; }));
}

// One way to write speeds and times, everywhere.
TEST(DisplayFormat, OneFormForSpeedAndOneForTime) {
    struct Case {
        double value;
        const char* speed;
        const char* time;
    };
    for (const Case& c : {Case{0, "0.0 B/s", "00:00:00"}, Case{1023, "1023.0 B/s", "00:17:03"},
                          Case{30.0 * 1024 * 1024, "30.0 MB/s", "8738:08:00"},
                          Case{3661, "3.6 KB/s", "01:01:01"}}) {
        EXPECT_EQ(speed_text(c.value), QString::fromLatin1(c.speed));
        EXPECT_EQ(duration_text(c.value), QString::fromLatin1(c.time));
    }
    EXPECT_EQ(duration_text(-1), QStringLiteral("--:--:--"));
}

// Chunks of one file in flight together: the speed is the file's bytes over the wall clock, not
// over the sum of the requests' times.
TEST(FileSpeed, OverlappingChunksCountByTheWallClock) {
    TransferRate rate;
    const auto t0 = TransferRate::Clock::now();
    for (int i = 0; i < 3; ++i) rate.add(10'000'000, 1.0, t0 + std::chrono::seconds(1));
    EXPECT_NEAR(rate.wall_bytes_per_second(t0 + std::chrono::seconds(1)), 30'000'000, 1);
    EXPECT_EQ(TransferRate().wall_bytes_per_second(t0), 0.0);
}

// The server tab warns while it holds the shipped token; "Gerar token" makes a random one, and
// "Copiar token" hands it on.
TEST_F(FollowTest, ServerTabWarnsOnTheShippedTokenAndGeneratesOne) {
    ServerPanel panel(dialogs_);
    EXPECT_EQ(panel.server_token_var->text(), QString::fromStdString(DEFAULT_TOKEN));
    EXPECT_TRUE(panel.token_warning_var->isVisibleTo(&panel));
    EXPECT_TRUE(panel.token_warning_var->text().startsWith(QStringLiteral("AVISO:")));
    QTest::mouseClick(panel.gen_token_btn, Qt::LeftButton);
    const QString first = panel.server_token_var->text();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{32}$")).match(first).hasMatch())
        << first.toStdString();
    EXPECT_FALSE(panel.token_warning_var->isVisibleTo(&panel));
    QTest::mouseClick(panel.gen_token_btn, Qt::LeftButton);
    EXPECT_NE(panel.server_token_var->text(), first);
    QTest::mouseClick(panel.copy_token_btn, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), panel.server_token_var->text());
    panel.server_token_var->setText(QString::fromStdString(DEFAULT_TOKEN));
    EXPECT_TRUE(panel.token_warning_var->isVisibleTo(&panel));
}

// "Usar Servidor Local" fills the token of this window's server too, so the test that follows
// passes.
TEST_F(FollowTest, UsarServidorLocalCopiesTheServersToken) {
    UploadApp window(dialogs_, dir_ / "j.json");
    ServerPanel* server = window.server_tab();
    server->server_host_var->setText(QStringLiteral("127.0.0.1"));
    server->server_port_var->setText(QString::number(free_port()));
    server->server_dir_var->setText(qpath(dir_ / "base"));
    server->server_token_var->setText(QStringLiteral("segredo-da-janela"));
    server->start_server();
    ASSERT_TRUE(server->server_running());
    ClientPanel* client = window.client_tab();
    QTest::mouseClick(client->local_server_btn, Qt::LeftButton);
    EXPECT_EQ(client->client_token_var->text(), QStringLiteral("segredo-da-janela"));
    EXPECT_EQ(client->client_url_var->text(), server->local_url());
    server->stop_server();
}

// A resumed queue asks for the token while the field holds the shipped one, and only then.
TEST_F(FollowTest, ResumedQueueAsksForTheTokenWhenTheFieldHoldsTheShippedOne) {
    write_file(dir_ / "meio.bin", pattern_bytes(3000));
    Json journal = Json::object();
    journal["uploads"] = {{"a",
                           {{"file_path", (dir_ / "meio.bin").string()},
                            {"file_size", 3000},
                            {"status", "enviando"}}}};
    write_file(dir_ / "client_upload_state.json", journal.dump(2));
    struct Case {
        const char* field;
        const char* given;
        bool asks;
        const char* after;
    };
    const std::string shipped = DEFAULT_TOKEN;
    for (const Case& c : {Case{shipped.c_str(), "token-certo", true, "token-certo"},
                          Case{shipped.c_str(), "", true, shipped.c_str()},
                          Case{"meu-token", "outro", false, "meu-token"}}) {
        SCOPED_TRACE(c.field);
        RecordingDialogs dialogs;
        dialogs.answers_to_give = {0};
        dialogs.secret_to_give = QString::fromLatin1(c.given);
        ClientPanel panel(std::make_shared<ClientStateManager>(dir_ / "client_upload_state.json"),
                          dialogs);
        panel.client_token_var->setText(QString::fromLatin1(c.field));
        EXPECT_EQ(panel.offer_interrupted_uploads(), 1);
        EXPECT_EQ(dialogs.secrets_asked.size(), c.asks ? 1 : 0);
        EXPECT_EQ(panel.client_token_var->text(), QString::fromLatin1(c.after));
        EXPECT_EQ(panel.get_file_list(), QStringList{qpath(dir_ / "meio.bin")});
    }
}

// Closing with nothing moving asks when files wait in the queue unsent or the window's server
// runs; the answer decides.
TEST_F(FollowTest, ClosingAsksBeforeLosingTheQueueOrStoppingTheServer) {
    {
        PelmoraApp window(dialogs_, dir_ / "j.json");
        window.client_panel()->add_paths({file("espera.bin", 10)});
        for (const int answer : {0, -1, 1}) {
            SCOPED_TRACE(answer);
            dialogs_.answers_to_give = {answer};
            QCloseEvent close;
            QCoreApplication::sendEvent(&window, &close);
            ASSERT_FALSE(dialogs_.questions.empty());
            EXPECT_TRUE(dialogs_.questions.back().text.contains(
                QStringLiteral("1 arquivo(s) na fila ainda nao foram enviados")));
            EXPECT_EQ(dialogs_.question_answers.back(),
                      (QStringList{WindowKeeper::stay_answer(), WindowKeeper::leave_answer()}));
            EXPECT_EQ(close.isAccepted(), answer == 1);
        }
        // Sent or removed, nothing is lost: no question.
        window.client_panel()->clear_files();
        const size_t asked = dialogs_.questions.size();
        QCloseEvent close;
        QCoreApplication::sendEvent(&window, &close);
        EXPECT_TRUE(close.isAccepted());
        EXPECT_EQ(dialogs_.questions.size(), asked);
    }
    UploadApp window(dialogs_, dir_ / "j2.json");
    ServerPanel* server = window.server_tab();
    server->server_host_var->setText(QStringLiteral("127.0.0.1"));
    server->server_port_var->setText(QString::number(free_port()));
    server->server_dir_var->setText(qpath(dir_ / "base"));
    server->start_server();
    ASSERT_TRUE(server->server_running());
    dialogs_.answers_to_give = {0};
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_TRUE(dialogs_.questions.back().text.contains(
        QStringLiteral("o servidor desta janela esta rodando")));
    server->stop_server();
    const size_t asked = dialogs_.questions.size();
    QCloseEvent stopped;
    QCoreApplication::sendEvent(&window, &stopped);
    EXPECT_TRUE(stopped.isAccepted());
    EXPECT_EQ(dialogs_.questions.size(), asked);
}

// The divider between the table and the log stands where it was left, at the next start.
TEST_F(FollowTest, TheDividerIsRemembered) {
    const QString config = qpath(dir_ / "cfg.conf");
    QList<int> left;
    {
        PelmoraApp window(dialogs_, dir_ / "j.json", settings_at(config));
        window.show();
        QApplication::processEvents();
        QSplitter* splitter = window.client_panel()->splitter;
        const int total = splitter->sizes()[0] + splitter->sizes()[1];
        splitter->setSizes({total - 250, 250});
        left = splitter->sizes();
        window.keeper()->remember();
    }
    PelmoraApp window(dialogs_, dir_ / "j.json", settings_at(config));
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(window.client_panel()->splitter->sizes(), left);
}

// Every control of both windows has a name a screen reader can say.
TEST_F(FollowTest, EveryControlHasAnAccessibleName) {
    UploadApp ostrivel(dialogs_, dir_ / "j.json");
    PelmoraApp pelmora(dialogs_, dir_ / "j2.json");
    for (QWidget* window : {static_cast<QWidget*>(&ostrivel), static_cast<QWidget*>(&pelmora)}) {
        QStringList unnamed;
        for (QWidget* w : window->findChildren<QWidget*>()) {
            const bool control = qobject_cast<QAbstractButton*>(w) != nullptr ||
                                 qobject_cast<QLineEdit*>(w) != nullptr ||
                                 qobject_cast<QAbstractItemView*>(w) != nullptr ||
                                 qobject_cast<QPlainTextEdit*>(w) != nullptr;
            if (control && w->accessibleName().isEmpty())
                unnamed.append(QString::fromLatin1(w->metaObject()->className()));
        }
        EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(QStringLiteral(", ")).toStdString();
    }
    EXPECT_EQ(pelmora.client_panel()->client_url_var->accessibleName(),
              QStringLiteral("URL do servidor"));
    EXPECT_EQ(pelmora.client_panel()->upload_btn->accessibleName(), QStringLiteral("Iniciar Fila"));
}

// What a screen reader says for each cell, read through the view's accessible table: whole
// sentences where the table shows a short form or keeps the rest in a tooltip.
TEST_F(FollowTest, AScreenReaderReadsEachCellInFull) {
    auto panel = make_panel();
    TransferModel& model = *panel->transfers;
    panel->add_paths({file("a.bin", 102400), file("b.bin", 2000), file("c.bin", 30)});
    model.set_status(0, TransferStatus::sending);
    model.set_progress(0, 45.0);
    model.set_speed(0, 1024.0);
    const QString failure =
        QStringLiteral("HTTP 507: sem espaco no disco do servidor, texto inteiro");
    model.set_status(1, TransferStatus::failed, failure);
    model.set_progress(1, 55.3);
    model.set_saved_path(2, QStringLiteral("/srv/final/2026/c.bin"));
    model.set_status(2, TransferStatus::done);

    // The tree view lays out its rows lazily; the accessible table reads them from that layout.
    panel->files_listbox->doItemsLayout();
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(panel->files_listbox);
    ASSERT_NE(view, nullptr);
    QAccessibleTableInterface* table = view->tableInterface();
    ASSERT_NE(table, nullptr);
    struct Case {
        int row;
        int column;
        QString name;
        QString description;
    };
    const Case cases[] = {
        {0, TransferModel::NAME, QStringLiteral("a.bin"), qpath(dir_ / "a.bin")},
        {0, TransferModel::STATUS, QStringLiteral("enviando"), {}},
        {0, TransferModel::PROGRESS, QStringLiteral("45 por cento"), {}},
        {0, TransferModel::SPEED, QStringLiteral("1.0 KB/s"), {}},
        {0, TransferModel::LEFT, QStringLiteral("faltam 55 segundos"), {}},
        {1, TransferModel::STATUS, QStringLiteral("falhou: ") + failure, failure},
        {1, TransferModel::PROGRESS, QStringLiteral("55.3 por cento"), {}},
        {1, TransferModel::SPEED, QStringLiteral("sem envio agora"), {}},
        {1, TransferModel::LEFT, QStringLiteral("tempo restante desconhecido"), {}},
        {2, TransferModel::SAVED, QStringLiteral("salvo em /srv/final/2026/c.bin"), {}},
        {2, TransferModel::STATUS, model.row(2).detail, model.row(2).detail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.row << "," << c.column);
        const int view_row = panel->files_listbox->view_index(c.row).row();
        QAccessibleInterface* cell = table->cellAt(view_row, c.column);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->text(QAccessible::Name), c.name);
        EXPECT_EQ(cell->text(QAccessible::Description), c.description);
    }
}

// A window restored from a larger screen is brought inside the present one.
TEST(WindowPlace, RestoredGeometryFitsTheScreen) {
    QWidget window;
    window.resize(5000, 4000);
    window.move(3000, 2000);
    keep_window_on_screen(&window);
    const QRect available = window.screen()->availableGeometry();
    EXPECT_TRUE(available.contains(QRect(window.pos(), window.size())))
        << window.x() << "," << window.y() << " " << window.width() << "x" << window.height();
}

}  // namespace
}  // namespace velkaro::testing
