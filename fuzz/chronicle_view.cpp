// The log manager's file view over arbitrary file bytes (offscreen, a view of a few lines):
// jumps and line moves driven by the input's first bytes, each checked against the file
// itself: the lines shown are whole lines of the file in order, decoded up to their first NUL
// and capped, a jump shows the first whole line after its position (or the file's last page),
// and a line down from a full view starts at the view's second line.
#include <QApplication>
#include <QScrollBar>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "qfiletextedit.h"

// The font library keeps its caches for the life of the process, which the sanitizer build
// would report as leaks.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

struct Harness {
    int argc = 1;
    char name[16] = "chronicle_view";
    char* argv[2] = {name, nullptr};
    QApplication* app;
    QScrollBar* bar;
    QFileTextEdit* view;
    std::string path;
    Harness()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        app = new QApplication(argc, argv);
        bar = new QScrollBar(Qt::Vertical);
        view = new QFileTextEdit();
        view->setScrollbar(bar);
        const double line = view->fontMetrics().lineSpacing();
        view->resize(300, int(line * 6) + 20);
        view->show();
        QApplication::processEvents();
        char tmpl[] = "/tmp/chronicleviewfuzzXXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path = tmpl;
    }
};

Harness& harness()
{
    static Harness h;
    static const int removed = std::atexit([] { std::remove(harness().path.c_str()); });
    (void)removed;
    return h;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "chronicle_view: %s\n", what);
    __builtin_trap();
}

bool lineStart(const std::string& file, uint64_t s)
{
    return s == 0 || (s <= file.size() && file[s - 1] == '\n');
}

// The shown lines are whole lines of the file, in order, decoded as the view shows them.
void checkLines(const QFileTextEdit& v, const std::string& file)
{
    const auto& lines = v.lines();
    const auto& starts = v.lineStarts();
    if (size_t(lines.size()) != starts.size() || lines.size() > v.viewLineCount())
        fail("line count");
    for (size_t i = 0; i < starts.size(); ++i) {
        const uint64_t s = starts[i];
        if (s >= file.size() || !lineStart(file, s) || (i > 0 && s <= starts[i - 1]))
            fail("line start");
        size_t end = file.find('\n', s);
        if (end == std::string::npos)
            end = file.size();
        if (i + 1 < starts.size() && starts[i + 1] != end + 1)
            fail("lines not consecutive");
        size_t n = std::min(end - s, QFileTextEdit::kMaxLineBytes);
        n = strnlen(file.data() + s, n);
        if (lines[qsizetype(i)] != QString::fromUtf8(file.data() + s, qsizetype(n)))
            fail("line text");
    }
}

// Line starts of the whole file.
std::vector<uint64_t> allStarts(const std::string& file)
{
    std::vector<uint64_t> out;
    for (uint64_t s = 0; s < file.size(); s = file.find('\n', s) == std::string::npos ? file.size() : file.find('\n', s) + 1)
        out.push_back(s);
    return out;
}

void checkJump(const QFileTextEdit& v, const std::string& file, int64_t pos)
{
    const std::vector<uint64_t> starts = allStarts(file);
    const size_t count = size_t(v.viewLineCount());
    size_t first = 0;
    while (first < starts.size() && pos > 0 && int64_t(starts[first]) <= pos)
        ++first;
    // A full view from the first whole line after the position, or else the last page.
    if (starts.size() - first < count)
        first = starts.size() > count ? starts.size() - count : 0;
    const size_t shown = std::min(count, starts.size() - first);
    if (v.lineStarts().size() != shown || (shown && v.lineStarts().front() != starts[first]))
        fail("jump");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    Harness& h = harness();
    const std::string file(reinterpret_cast<const char*>(data) + 4, size - 4);
    if (FILE* f = std::fopen(h.path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    QFileTextEdit& v = *h.view;
    if (!v.openFile(QString::fromStdString(h.path)))
        fail("open");
    checkLines(v, file);
    checkJump(v, file, 0);
    for (int k = 0; k < 3; ++k) {
        const int value = (data[k] * 10000) / 255;
        h.bar->setValue(value);
        v.scrollMoved(value);
        checkLines(v, file);
        checkJump(v, file, int64_t(file.size()) * value / 10000);
        const auto before = v.lineStarts();
        const bool full = int(before.size()) == v.viewLineCount();
        const int move = (data[3] >> (2 * k)) & 3;
        const int lines[4] = {1, -1, v.viewLineCount(), -v.viewLineCount()};
        const bool atEnd = v.atEnd();
        v.moveByLine(lines[move]);
        checkLines(v, file);
        if (move == 0 && full && !atEnd && v.lineStarts().front() != before[1])
            fail("line down");
    }
    return 0;
}
