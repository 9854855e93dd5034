#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gui/dialogs.h"

namespace velkaro::testing {

inline QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// Stands in for message boxes and pickers: records every box and answers pickers from lists.
class RecordingDialogs : public Dialogs {
  public:
    struct Box {
        QString kind;  // "information", "warning" or "error"
        QString title;
        QString text;
    };

    void information(QWidget*, const QString& title, const QString& text) override {
        record("information", title, text);
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        record("warning", title, text);
    }
    void error(QWidget*, const QString& title, const QString& text) override {
        record("error", title, text);
    }
    int choose(QWidget*, const QString& title, const QString& text,
               const QStringList& answers) override {
        questions.push_back({QStringLiteral("question"), title, text});
        question_answers.append(answers);
        if (on_box) on_box(questions.back());
        if (answers_to_give.empty()) return -1;
        const int answer = answers_to_give.front();
        answers_to_give.erase(answers_to_give.begin());
        return answer;
    }
    QStringList pick_files(QWidget*) override { return files_to_pick; }
    QStringList pick_files(QWidget*, const QString& start_dir) override {
        picker_start_dirs.append(start_dir);
        return files_to_pick;
    }
    QString pick_folder(QWidget*) override { return folder_to_pick; }
    bool open_folder(QWidget*, const QString& path) override {
        opened_folders.append(path);
        return true;
    }
    QString ask_secret(QWidget*, const QString& title, const QString& label) override {
        secrets_asked.append(title + QStringLiteral(": ") + label);
        return secret_to_give;
    }

    std::vector<Box> boxes;
    // Questions asked through choose(), their offered answers, and the answers to give in turn
    // (-1, the box closed, once they run out).
    std::vector<Box> questions;
    QList<QStringList> question_answers;
    std::vector<int> answers_to_give;
    QStringList picker_start_dirs;
    // ask_secret(): what was asked, and the text given back.
    QStringList secrets_asked;
    QString secret_to_give;
    QStringList files_to_pick;
    QString folder_to_pick;
    QStringList opened_folders;
    // Runs while a box is "open", before the caller goes on: what the operator could see then.
    std::function<void(const Box&)> on_box;

  private:
    void record(const char* kind, const QString& title, const QString& text) {
        boxes.push_back({QString::fromLatin1(kind), title, text});
        if (on_box) on_box(boxes.back());
    }
};

// Runs the event loop until `done` holds. The bound only keeps a broken run from hanging the
// suite; no test depends on how fast anything is.
inline bool wait_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline QStringList log_lines(const QPlainTextEdit* view) {
    const QString text = view->toPlainText();
    if (text.isEmpty()) return {};
    return text.split(QLatin1Char('\n'));
}

// "[dd/mm/YYYY HH:MM:SS] text" -> text; an unstamped line gives a null string.
inline QString unstamped(const QString& line) {
    static const QRegularExpression stamp(
        QStringLiteral(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] (.*)$)"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = stamp.match(line);
    return m.hasMatch() ? m.captured(1) : QString();
}

inline QStringList unstamped_lines(const QPlainTextEdit* view) {
    QStringList out;
    for (const QString& line : log_lines(view)) out.append(unstamped(line));
    return out;
}

// A loopback TCP socket bound to a free port. listen() makes it hold the port as a server
// would; left unlistened, connections to the port are refused.
class LoopbackSocket {
  public:
    LoopbackSocket() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackSocket() { close(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    void listen() { ::listen(fd_, 16); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that was free a moment ago, for components that take a port number rather than 0.
inline int free_port() {
    LoopbackSocket probe;
    return probe.port();
}

// Answers every request with one fixed HTTP reply, for replies the real server never gives.
class FixedReplyServer {
  public:
    FixedReplyServer(int status, std::string content_type, std::string body) {
        reply_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
                 "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
        socket_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~FixedReplyServer() {
        stopping_ = true;
        ::shutdown(socket_.fd(), SHUT_RDWR);
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.port()); }

  private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept(socket_.fd(), nullptr, nullptr);
            if (client < 0) return;
            // Read the request head, then answer and close.
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buf, sizeof buf, 0);
                if (got <= 0) break;
                request.append(buf, static_cast<size_t>(got));
            }
            size_t sent = 0;
            while (sent < reply_.size()) {
                const ssize_t n =
                    ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(client);
        }
    }

    LoopbackSocket socket_;
    std::string reply_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velkaro::testing
