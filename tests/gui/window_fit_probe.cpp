// Builds one of the windows on a screen of a given size, scale and font, shows it as asked and
// checks that every widget gets at least the room it needs and that nothing overlaps. Prints
// each problem on a line and "ok" when there is none; exits 1 on problems.
//   window_fit_probe ostrivel|pelmora first|min|max WIDTHxHEIGHT FONT_PT [HOLD_MS]
// QT_SCALE_FACTOR comes from the environment. With PROBE_ROOM=1 it also checks that the table
// shows at least 8 rows and each log at least 4 lines, with no scroll bar around a panel. Without
// QT_QPA_PLATFORM the offscreen platform gets a screen of the given size; under a real X server
// (QT_QPA_PLATFORM=xcb) the window stays open for HOLD_MS so that it can be photographed.

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <vector>

#include "apps/ostrivel/upload_app.h"
#include "apps/pelmora/pelmora_app.h"
#include "gui/client_panel.h"
#include "gui/file_queue_list.h"
#include "gui/panel_widgets.h"
#include "gui/progress_bar.h"
#include "gui/progress_text.h"
#include "gui/server_panel.h"
#include "tests/gui/gui_test_support.h"
#include "tests/gui/offscreen_screen.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velkaro;

// Filled by the checks and by main, and read once at the end: its lines are the output, and
// whether it is empty decides the exit code.
QStringList problems;

// Describes a widget by its class and the start of its text, as in QLabel "Status". Widgets that
// are neither button, label nor entry get empty quotes. Texts are cut to 30 or 20 characters to
// keep a problem on one readable line.
QString name_of(const QWidget* w) {
    QString text;
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
    if (const auto* l = qobject_cast<const QLabel*>(w)) text = l->text().left(30);
    if (const auto* e = qobject_cast<const QLineEdit*>(w)) text = e->text().left(20);
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), text);
}

// Records a failed condition and carries on, so one run reports all the problems it meets and not
// just the first.
void need(bool ok, const QWidget* w, const QString& what) {
    if (!ok) problems.append(name_of(w) + QStringLiteral(": ") + what);
}

QString size_text(QSize s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); }

// Works in three passes: each visible widget of a known kind against the room it needs, then those
// widgets against one another for overlaps, then the scroll areas against their content. The panel
// must be on the current tab, or its widgets are skipped as hidden and nothing is checked.
void check_panel(QWidget* window, QWidget* panel) {
    // Lets pending layout work finish, since sizes read before that could be those of an earlier
    // state.
    QApplication::processEvents();
    std::vector<QWidget*> leaves;
    for (QWidget* w : panel->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) continue;
        const QSize got = w->size();
        const QString got_text = size_text(got);
        if (qobject_cast<QAbstractButton*>(w) != nullptr) {
            need(got.width() >= w->sizeHint().width() && got.height() >= w->sizeHint().height(), w,
                 got_text + QStringLiteral(" < hint ") + size_text(w->sizeHint()));
        } else if (auto* entry = qobject_cast<QLineEdit*>(w)) {
            // As wide as a usual entry at least (its own width when asked for less).
            const int usual =
                std::min(entry->QLineEdit::sizeHint().width(), entry->sizeHint().width());
            // The qualified call takes the plain QLineEdit hint, past any override. If that hint
            // is 140 and the entry itself asks for 60, then 60 is enough; if the entry asks for
            // 300, then 140 is.
            need(got.width() >= usual && got.height() >= entry->sizeHint().height(), w,
                 got_text + QStringLiteral(" < usual entry ") +
                     size_text(QSize(usual, entry->sizeHint().height())));
        } else if (dynamic_cast<ProgressBar*>(w) != nullptr) {
            need(got.width() >= w->sizeHint().width() && got.height() >= w->sizeHint().height(), w,
                 got_text + QStringLiteral(" < hint ") + size_text(w->sizeHint()));
        } else if (auto* progress_text = dynamic_cast<ProgressText*>(w)) {
            need(got.height() >= w->sizeHint().height(), w,
                 got_text + QStringLiteral(" too short"));
            // Between runs the text under a bar ("Nenhum upload iniciado") shows whole.
            const int whole = w->fontMetrics().horizontalAdvance(progress_text->text());
            need(got.width() >= whole, w,
                 got_text +
                     QStringLiteral(" cuts \"%1\" (%2 px)").arg(progress_text->text()).arg(whole));
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            // An empty label has no text to measure, so it only has to be one line high, enough
            // for a text set later.
            if (label->text().isEmpty()) {
                need(got.height() >= label->fontMetrics().height(), w, got_text);
            } else if (label->wordWrap()) {
                // The height of a wrapped text depends on its width, so it is asked for at the
                // width the label really got. A narrow label may need three lines where a wide one
                // needs two.
                need(got.height() >= label->heightForWidth(got.width()), w,
                     got_text + QStringLiteral(" cuts wrapped text"));
            } else {
                need(got.width() >= label->sizeHint().width() &&
                         got.height() >= label->sizeHint().height(),
                     w, got_text + QStringLiteral(" < hint ") + size_text(label->sizeHint()));
            }
        } else if (qobject_cast<QListWidget*>(w) != nullptr ||
                   qobject_cast<QPlainTextEdit*>(w) != nullptr) {
            // The larger of the minimum set on the widget and the one Qt works out counts: with
            // 120 and 75 the widget must be at least 120 high.
            const int least = std::max(w->minimumHeight(), w->minimumSizeHint().height());
            need(got.height() >= least, w,
                 got_text + QStringLiteral(" shorter than its minimum %1/%2")
                                .arg(w->minimumHeight())
                                .arg(w->minimumSizeHint().height()));
        } else {
            // Frames, containers and other kinds are left out of the overlap pass too, since they
            // enclose the widgets that are compared there.
            continue;
        }
        leaves.push_back(w);
    }
    for (size_t i = 0; i < leaves.size(); ++i) {
        // Positions are relative to each widget's own parent, so both rectangles are mapped into
        // window coordinates before they are compared.
        const QRect a(leaves[i]->mapTo(window, QPoint(0, 0)), leaves[i]->size());
        for (size_t j = i + 1; j < leaves.size(); ++j) {
            // A widget inside another one lies within its rectangle by design, so such pairs are
            // no overlap.
            if (leaves[i]->isAncestorOf(leaves[j]) || leaves[j]->isAncestorOf(leaves[i])) continue;
            const QRect b(leaves[j]->mapTo(window, QPoint(0, 0)), leaves[j]->size());
            // Widgets that merely touch pass: a QRect at 0 with width 10 covers 0 to 9 and does
            // not meet one that starts at 10.
            need(!a.intersects(b), leaves[i], QStringLiteral("overlaps ") + name_of(leaves[j]));
        }
    }
    // Content that does not fit is reached by scrolling.
    for (QScrollArea* scroll : panel->findChildren<QScrollArea*>()) {
        if (scroll->widget() == nullptr) continue;
        const QSize content = scroll->widget()->size();
        const QSize view = scroll->viewport()->size();
        need(content.height() <= view.height() || scroll->verticalScrollBar()->isVisible(), scroll,
             QStringLiteral("taller than its view without a scroll bar"));
        need(content.width() <= view.width() || scroll->horizontalScrollBar()->isVisible(), scroll,
             QStringLiteral("wider than its view without a scroll bar"));
        // A scroll bar helps only if the content keeps its size. Content squeezed below its own
        // minimum would be cut even when scrolled.
        need(content.height() >= scroll->widget()->minimumSizeHint().height() &&
                 content.width() >= scroll->widget()->minimumSizeHint().width(),
             scroll, QStringLiteral("content below its minimum size"));
    }
}

constexpr int LEAST_TABLE_ROWS = 8;
constexpr int LEAST_LOG_LINES = 4;

// Whole division drops a line that is only partly visible: a view of 70 pixels with lines of 17
// counts as 4.
int log_lines(const QPlainTextEdit* log) {
    return log->viewport()->height() / log->fontMetrics().lineSpacing();
}

// The space people watch: rows of the table, lines of the logs, and no outer scroll bar.
void check_room(QWidget* panel) {
    QApplication::processEvents();
    // Only direct children are taken, so the scroll area around the panel is judged and any nested
    // deeper is not.
    for (QScrollArea* scroll : panel->findChildren<QScrollArea*>(Qt::FindDirectChildrenOnly)) {
        need(!scroll->verticalScrollBar()->isVisible(), scroll,
             QStringLiteral("outer vertical scroll bar shown"));
        // Collects the minimum width of every frame for the message, so that the frame forcing the
        // horizontal scroll bar can be picked out.
        QStringList widest;
        for (QGroupBox* frame : scroll->widget()->findChildren<QGroupBox*>()) {
            widest.append(
                QStringLiteral("%1=%2").arg(frame->title()).arg(frame->minimumSizeHint().width()));
        }
        need(!scroll->horizontalScrollBar()->isVisible(), scroll,
             QStringLiteral("outer horizontal scroll bar shown: view %1, frames %2")
                 .arg(scroll->viewport()->width())
                 .arg(widest.join(QStringLiteral(", "))));
    }
    for (QPlainTextEdit* log : panel->findChildren<QPlainTextEdit*>()) {
        need(log_lines(log) >= LEAST_LOG_LINES, log,
             QStringLiteral("shows %1 log lines").arg(log_lines(log)));
    }
    if (auto* client = dynamic_cast<ClientPanel*>(panel)) {
        FileQueueList* table = client->files_listbox;
        // The height comes from the first row, so the table must hold at least one, which main
        // provides. With no row the height is 0, the division is skipped and the table counts as
        // showing 0 rows. A view of 200 with rows of 24 shows 8.
        const int row_height = table->visualRect(table->model()->index(0, 0)).height();
        const int rows = row_height > 0 ? table->viewport()->height() / row_height : 0;
        need(rows >= LEAST_TABLE_ROWS, table, QStringLiteral("shows %1 table rows").arg(rows));
    }
}

}  // namespace

// Sets up screen and font, builds the window, shows it, checks its panels one after another and
// prints the result. Returns 0 without problems, 1 with problems and 2 when arguments are missing.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "uso: %s ostrivel|pelmora first|min|max LxA FONTE_PT [MS]\n", argv[0]);
        return 2;
    }
    const QString program = QString::fromLatin1(argv[1]);
    const QString state = QString::fromLatin1(argv[2]);
    // "1366x768" splits into 1366 and 768. A missing part reads as an empty text and becomes 0.
    const QStringList screen = QString::fromLatin1(argv[3]).split(QLatin1Char('x'));
    const double font_pt = std::atof(argv[4]);
    const int hold_ms = argc > 5 ? std::atoi(argv[5]) : 0;
    // Must come before the QApplication is built, because Qt picks and opens its platform at that
    // moment.
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) {
        velkaro::testing::use_offscreen_screen(screen.value(0).toInt(), screen.value(1).toInt());
    }
    QApplication app(argc, argv);
    // Set before any window exists, so the widgets are built and measured with this font. A text
    // that is no number gives 0 and keeps the default font.
    if (font_pt > 0) {
        QFont font = QApplication::font();
        font.setPointSizeF(font_pt);
        QApplication::setFont(font);
    }
    velkaro::testing::TempDir dir;
    velkaro::testing::RecordingDialogs dialogs;
    std::unique_ptr<QMainWindow> window;
    std::vector<QWidget*> panels;
    QTabWidget* tabs = nullptr;
    // Any name other than ostrivel builds the client-only window, whose panel is not on a tab, so
    // `tabs` stays null and is tested before each use.
    if (program == QLatin1String("ostrivel")) {
        auto* w = new UploadApp(dialogs, dir / "client_upload_state.json");
        tabs = w->notebook();
        panels = {w->server_tab(), w->client_tab()};
        window.reset(w);
    } else {
        auto* w = new PelmoraApp(dialogs, dir / "client_upload_state.json");
        panels = {w->client_panel()};
        window.reset(w);
    }
    // A few rows, so that the table's rows can be measured and photographed.
    for (QWidget* panel : panels) {
        if (auto* client = dynamic_cast<ClientPanel*>(panel)) {
            QStringList paths;
            for (int i = 1; i <= 3; ++i) {
                const auto path = dir / ("arquivo-" + std::to_string(i) + ".bin");
                // Real files of 1000, 2000 and 3000 bytes, so that the queue has existing paths to
                // show.
                velkaro::testing::write_file(path, std::string(static_cast<size_t>(i) * 1000, 'x'));
                paths.append(QString::fromStdString(path.string()));
            }
            client->add_paths(paths);
        }
    }
    // Any word other than max or min, such as first, shows the window at the size it gives itself.
    if (state == QLatin1String("max")) {
        window->showMaximized();
    } else {
        if (state == QLatin1String("min")) window->resize(window->minimumSize());
        window->show();
    }
    // The wait runs the event loop, so the window is shown and laid out before its geometry is
    // read. Held windows get longer to settle.
    QTest::qWait(hold_ms > 0 ? 800 : 50);

    // The available area leaves out space taken by docks or task bars. A window 1100 wide on a
    // screen of 1024 is reported here.
    const QRect available = window->screen()->availableGeometry();
    if (!available.contains(window->geometry())) {
        problems.append(QStringLiteral("window %1 outside the available area %2x%3")
                            .arg(size_text(window->size()))
                            .arg(available.width())
                            .arg(available.height()));
    }
    const bool room = qEnvironmentVariableIntValue("PROBE_ROOM") == 1;
    for (size_t i = 0; i < panels.size(); ++i) {
        // Brings the panel's page to the front, which works because `panels` is filled in tab
        // order: server first, then client.
        if (tabs != nullptr) tabs->setCurrentIndex(static_cast<int>(i));
        QApplication::processEvents();
        check_panel(window.get(), panels[i]);
        if (room) check_room(panels[i]);
        // PROBE_SHOT=/path/name: a picture of each panel as shown, name-N.png, to look at.
        const QString shot = qEnvironmentVariable("PROBE_SHOT");
        if (!shot.isEmpty()) {
            QTest::qWait(300);
            // Tries the whole screen first, and where the platform gives no picture of it, lets
            // the window draw itself. Files are numbered from 0 in panel order.
            QPixmap picture = window->screen()->grabWindow(0);
            if (picture.isNull()) picture = window->grab();
            picture.save(QStringLiteral("%1-%2.png").arg(shot).arg(i));
        }
    }
    if (hold_ms > 0) {
        // Shown on the tab asked for by the photographer, through the environment.
        if (tabs != nullptr) tabs->setCurrentIndex(qEnvironmentVariableIntValue("PROBE_TAB"));
        // Waits with the event loop running, so the window keeps repainting while it is held open.
        QTest::qWait(hold_ms);
    }
    for (const QString& p : problems) std::printf("%s\n", qPrintable(p));
    if (problems.isEmpty()) std::printf("ok\n");
    std::fflush(stdout);
    velkaro::testing::TempDir* keep = &dir;
    (void)keep;
    return problems.isEmpty() ? 0 : 1;
}
