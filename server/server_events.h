// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the server does, told as typed events as it happens: the log's lines are made from them
// (log_text.h), and windows and the command line listen to them. Nothing needs to read a log
// line to learn what happened.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace velkaro {

namespace server_events {

// Listening on {scheme}://{host}:{port}.
struct Started {
    std::string scheme;
    std::string host;
    int port = 0;
};
// The HTTPS certificate's public key pin, told once the server started.
struct TlsPin {
    std::string pin;
};
// The folder the server was started on, as it was given.
struct BaseFolder {
    std::string path;
};
// Finished files go to this bucket location instead of final/.
struct FilesGoTo {
    std::string url;
};
struct Stopped {};

// A chunk has its place in its upload's folder.
struct ChunkStored {
    std::string upload_id;
    std::string file_name;
    std::int64_t index = 0;  // from 0
    std::int64_t total = 0;
    std::uint64_t bytes = 0;
};

// An upload's file is filed; its chunks are gone.
struct UploadFinalised {
    std::string upload_id;
    std::string saved_as;    // the file's name where it was filed
    std::string saved_path;  // as the reply gives it
    std::int64_t size = 0;
};

// A request turned down. Token refusals come in floods, so only some of them get a log line:
// `logged` tells whether this one does, and `unlogged_before` how many from the same address went
// without one before it.
struct Refused {
    std::string route;  // "{method} {path}"
    unsigned status = 0;
    std::string message;
    std::string peer_address;
    bool logged = false;
    std::uint64_t unlogged_before = 0;
};

// Storing, finalising or recovering failed: what was being done and the failure's text.
struct StorageFailed {
    std::string what;
    std::string error;
};

// A start found and removed what a stopped server left (a half-received chunk, a dropped folder,
// a record being written).
struct LeftoverCleaned {
    std::string path;
};

// What a power cut or a killed server left, healed: a blank meta.json written again, a chunk that
// is not whole dropped (it is reported missing and sent again).
struct Healed {
    enum class Kind { meta_rewritten, chunk_dropped } kind = Kind::chunk_dropped;
    std::string path;
};

// A finished upload's record that cannot be read, moved aside for the operator.
struct RecordSetAside {
    std::string record;
    std::string kept_as;
};

// A file filed by a server that stopped before its mark was kept: taken as the upload's result,
// not filed again.
struct UploadAdopted {
    std::string saved_as;
    std::string saved_path;
};

// An upload that got no chunk for longer than the server keeps one, removed.
struct UploadExpired {
    std::string upload_id;
    long long idle_hours = 0;
};

// A symlink (or a file of another kind) found where the server keeps a folder or a file of its
// own: not followed, and the step that met it refused.
struct LinkRefused {
    std::string path;
};

// An address that sent too many wrong tokens, held back.
struct AddressHeld {
    std::string peer_address;
    unsigned failures = 0;
    long long window_seconds = 0;
    long long hold_seconds = 0;
};

}  // namespace server_events

using ServerEvent =
    std::variant<server_events::Started, server_events::TlsPin, server_events::BaseFolder,
                 server_events::FilesGoTo, server_events::Stopped, server_events::ChunkStored,
                 server_events::UploadFinalised, server_events::Refused,
                 server_events::StorageFailed, server_events::LeftoverCleaned,
                 server_events::Healed, server_events::RecordSetAside, server_events::UploadAdopted,
                 server_events::UploadExpired, server_events::AddressHeld,
                 server_events::LinkRefused>;

// The listeners of one server's events. Events are told on the thread that made them (request
// threads, mostly), so a listener must be quick and must not block: a window hands the event to
// its own thread and returns. Telling with no listener costs one atomic read.
class ServerEvents {
  public:
    using Listener = std::function<void(const ServerEvent&)>;

    // Listening lasts as long as this handle; dropping it waits for a call in progress to end, so
    // after that the listener is never called again. Not to be dropped from inside a listener.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();
        void reset();

      private:
        friend class ServerEvents;
        Subscription(ServerEvents* events, std::uint64_t id) : events_(events), id_(id) {}
        ServerEvents* events_ = nullptr;
        std::uint64_t id_ = 0;
    };

    ServerEvents() = default;
    ServerEvents(const ServerEvents&) = delete;
    ServerEvents& operator=(const ServerEvents&) = delete;

    [[nodiscard]] Subscription listen(Listener listener);
    void tell(const ServerEvent& event) const;

  private:
    void remove(std::uint64_t id);

    mutable std::shared_mutex mutex_;
    std::vector<std::pair<std::uint64_t, Listener>> listeners_;
    std::uint64_t next_id_ = 1;
    std::atomic<bool> any_{false};
};

}  // namespace velkaro
