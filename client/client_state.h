#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_file.h"

namespace velkaro {

// The client's journal of uploads, keyed by upload ID, in one JSON file. Each update takes an
// advisory lock on the file, re-reads it, applies the change and writes it back, so two programs
// sharing one journal keep each other's records.
class ClientStateManager {
  public:
    explicit ClientStateManager(std::filesystem::path state_file);

    std::optional<Json> get_upload(const std::string& upload_id);
    void set_upload(const std::string& upload_id, const Json& payload);
    // Sets each member in the order given: existing members keep their place, new ones go last.
    void update_upload(const std::string& upload_id,
                       const std::vector<std::pair<std::string, Json>>& members);
    void remove_upload(const std::string& upload_id);

    const std::filesystem::path& state_file() const { return state_file_; }
    Json snapshot();

  private:
    using Change = std::function<void(Json& data)>;
    // Applies `change` here and to the file as it is now, under both locks; a change that could
    // not be written stays queued and goes out with the next update.
    void commit(Change change);

    std::filesystem::path state_file_;
    std::mutex lock_;
    Json data_;
    std::vector<Change> unsaved_;
};

}  // namespace velkaro
