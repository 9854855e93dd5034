// SPDX-License-Identifier: GPL-3.0-or-later
// The client panel's table: its row menu and keys, and what they do to the selected rows.
#include <QAction>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <algorithm>

#include "gui/client_panel.h"
#include "gui/dialogs.h"
#include "gui/file_queue_list.h"
#include "gui/transfer_model.h"

namespace velkaro {

namespace {

// Builds the client table's row actions, works out which are enabled and carries them out on the
// selected rows. Menu entries and the table's own callbacks lead to the same methods, so both ways
// behave alike. The enabled state is worked out again when the selection changes and just before
// the menu opens. selected_rows is taken to run from the bottom up: its last entry is the topmost
// row, and lists meant for reading are reversed first. Failed and cancelled rows are the ones that
// can be retried.
bool can_retry(TransferStatus status) {
    return status == TransferStatus::failed || status == TransferStatus::cancelled;
}

}  // namespace

// The five actions must exist before update_row_actions can run, since it uses them all; that is
// why the selection signal is connected after they are made.
void ClientPanel::build_row_menu() {
    const auto action = [this](const QString& text, QKeySequence keys, auto slot) {
        auto* a = new QAction(text, this);
        if (!keys.isEmpty()) a->setShortcut(keys);
        // The table handles the keys itself; the menu only shows them.
        a->setShortcutContext(Qt::WidgetShortcut);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    retry_action = action(QStringLiteral("Tentar novamente"), {}, [this] { retry_selected(); });
    remove_action = action(QStringLiteral("Remover"), QKeySequence(Qt::Key_Delete),
                           [this] { remove_selected_files(); });
    open_folder_action =
        action(QStringLiteral("Abrir pasta"), {}, [this] { open_selected_folder(); });
    copy_path_action = action(QStringLiteral("Copiar caminho"), QKeySequence::Copy,
                              [this] { copy_saved_paths(); });
    show_error_action =
        action(QStringLiteral("Mostrar erro"), {}, [this] { show_selected_error(); });
    files_listbox->on_open = [this] { open_selected(); };
    files_listbox->on_copy = [this] { copy_saved_paths(); };
    files_listbox->on_menu = [this](const QPoint& at) {
        // A row's status can change while the selection stays the same, so the state left by the
        // last selection change may be stale by now.
        update_row_actions();
        // The menu lives only for this call. Adding the actions does not give them to it: they
        // belong to the panel and serve the next menu too.
        QMenu menu(this);
        menu.addActions(
            {retry_action, remove_action, open_folder_action, copy_path_action, show_error_action});
        menu.exec(at);
    };
    connect(files_listbox->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { update_row_actions(); });
    // Sets the starting state, before any selection signal has come.
    update_row_actions();
}

// One fitting row is enough to enable an action, and the action then skips the others. With a
// failed and a finished row selected while idle, retry is enabled, and retry_selected resets only
// the failed one.
void ClientPanel::update_row_actions() {
    bool retry = false;
    bool removable = false;
    bool landed = false;
    bool error = false;
    const std::vector<int> rows = files_listbox->selected_rows();
    for (int row : rows) {
        const TransferRow& r = transfers->row(row);
        retry = retry || can_retry(r.status);
        removable = removable || !r.in_run;
        landed = landed || !r.saved_path.isEmpty();
        error = error || (r.status == TransferStatus::failed && !r.detail.isEmpty());
    }
    // Retrying and removing change the queue, so they wait for an idle panel; opening the folder,
    // copying paths and showing errors only read and stay usable during a run.
    const bool idle = run_state() == ClientRun::idle;
    retry_action->setEnabled(idle && retry);
    remove_action->setEnabled(idle && removable);
    open_folder_action->setEnabled(!rows.empty());
    copy_path_action->setEnabled(landed);
    show_error_action->setEnabled(error);
}

void ClientPanel::retry_selected() {
    // The enabled state is only as fresh as its last update, so the run state is checked again
    // here.
    if (run_state() != ClientRun::idle) return;
    bool any = false;
    for (int row : files_listbox->selected_rows()) {
        if (!can_retry(transfers->row(row).status)) continue;
        transfers->set_status(row, TransferStatus::waiting);
        any = true;
    }
    // Failed and cancelled files are still in the queue: running it sends them again, from
    // what the server holds.
    if (any) start_upload();
}

void ClientPanel::open_selected_folder() {
    const std::vector<int> rows = files_listbox->selected_rows();
    if (rows.empty()) return;
    // The folder of the local file of the first row in the table's order.
    const QString folder = QFileInfo(transfers->row(rows.back()).path).absolutePath();
    if (!dialogs_.open_folder(this, folder)) {
        dialogs_.warning(this, QStringLiteral("Aviso"),
                         QStringLiteral("Nao foi possivel abrir a pasta:\n") + folder);
    }
}

void ClientPanel::show_selected_error() {
    std::vector<int> rows = files_listbox->selected_rows();
    std::reverse(rows.begin(), rows.end());
    QStringList texts;
    for (int row : rows) {
        const TransferRow& r = transfers->row(row);
        // In a mixed selection only the failed rows with details are shown; if none remain, no box
        // opens.
        if (r.status != TransferStatus::failed || r.detail.isEmpty()) continue;
        texts.append(QFileInfo(r.path).fileName() + QStringLiteral(":\n") + r.detail);
    }
    if (texts.isEmpty()) return;
    dialogs_.error(this, QStringLiteral("Erro"), texts.join(QStringLiteral("\n\n")));
}

// The topmost selected row alone decides what opens. If it failed with details, the errors of all
// the selected rows are shown, otherwise its folder.
void ClientPanel::open_selected() {
    const std::vector<int> rows = files_listbox->selected_rows();
    if (rows.empty()) return;
    const TransferRow& first = transfers->row(rows.back());
    if (first.status == TransferStatus::failed && !first.detail.isEmpty()) {
        show_selected_error();
    } else {
        open_selected_folder();
    }
}

void ClientPanel::clear_history() { transfers->clear_history(); }
// The table calls this directly through on_copy, even while the menu action is disabled, so a
// selection without saved paths has to be answered here. The clipboard then keeps its content.
void ClientPanel::copy_saved_paths() {
    QStringList paths;
    std::vector<int> rows = files_listbox->selected_rows();
    std::reverse(rows.begin(), rows.end());
    for (int row : rows) {
        if (!transfers->row(row).saved_path.isEmpty()) paths.append(transfers->row(row).saved_path);
    }
    if (paths.isEmpty()) {
        dialogs_.warning(this, QStringLiteral("Aviso"),
                         QStringLiteral("Selecione um ou mais arquivos ja enviados."));
        return;
    }
    QGuiApplication::clipboard()->setText(paths.join(QLatin1Char('\n')));
}

}  // namespace velkaro
