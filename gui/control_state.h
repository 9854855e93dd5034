// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace velkaro {

// Where the client panel's queue stands.
// `pausing`: asked to stop once the requests in flight are answered.
enum class ClientRun { idle, running, cancelling, pausing };

// Which of the client panel's controls take input. Fields that are not editable stay readable
// and selectable; buttons that do not apply are disabled.
struct ClientControls {
    bool test = false;      // "Testar Conexao"
    bool start = false;     // "Iniciar Fila"
    bool cancel = false;    // "Cancelar"
    bool settings = false;  // URL, token, chunk size, trust fields and their buttons
    bool queue = false;     // adding, removing and clearing files
    bool operator==(const ClientControls&) const = default;
};

// `testing`: a connection test is waiting for its answer.
ClientControls client_controls(ClientRun run, bool testing);

// Whether the server panel's server is running.
enum class ServerRun { stopped, running };

struct ServerControls {
    bool start = false;     // "Iniciar Servidor"
    bool stop = false;      // "Parar Servidor"
    bool settings = false;  // host, port, token, folder, certificate and key, their buttons
    bool operator==(const ServerControls&) const = default;
};

ServerControls server_controls(ServerRun run);

}  // namespace velkaro
