// The large-file view: what a view shows after opening, jumps, line and page moves, growth,
// resizing, and files that are not plain short-lined text.
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "guitest.h"
#include "qfiletextedit.h"

namespace {

// "line 0000" ... padded to width bytes with its "\n".
std::string numberedLines(int from, int count, int width = 100)
{
    std::string out;
    for (int i = from; i < from + count; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "line %04d ", i);
        std::string line = head;
        line.resize(size_t(width - 1), '.');
        out += line + "\n";
    }
    return out;
}

QString lineText(int i, int width = 100)
{
    return QString::fromStdString(numberedLines(i, 1, width)).chopped(1);
}

struct View {
    std::string dir;
    std::string path;
    QApplication& app = guitest::app();
    QScrollBar bar{Qt::Vertical};
    std::unique_ptr<QFileTextEdit> view;

    explicit View(const std::string& content, int height = 400)
    {
        char tmpl[] = "/tmp/zvfileviewXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        path = dir + "/view.log";
        write(content);
        view = std::make_unique<QFileTextEdit>();
        view->setScrollbar(&bar);
        view->resize(600, height);
        view->show();
        guitest::waitFor([&] { return view->isVisible(); }, 2000);
    }
    ~View()
    {
        view.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void write(const std::string& content, bool append = false)
    {
        std::ofstream(path, append ? std::ios::app | std::ios::binary : std::ios::binary) << content;
    }
    bool open() { return view->openFile(QString::fromStdString(path)); }
    QString first() const { return view->lines().isEmpty() ? QString() : view->lines().front(); }
    QString last() const { return view->lines().isEmpty() ? QString() : view->lines().back(); }
    void key(Qt::Key k) { QTest::keyClick(view.get(), k); }
    void drag(int value)
    {
        bar.setValue(value);
        view->scrollMoved(value);
    }
};

} // namespace

TEST(FileView, ShortFileShownWholeAndDownKeepsIt)
{
    View v("one\ntwo\nthree\n");
    ASSERT_TRUE(v.open());
    ASSERT_GT(v.view->viewLineCount(), 3);
    EXPECT_EQ(v.view->lines(), (QStringList{"one", "two", "three"}));
    EXPECT_EQ(v.view->toPlainText(), "one\ntwo\nthree\n");
    EXPECT_EQ(v.view->lineStarts(), (std::vector<uint64_t>{0, 4, 8}));
    v.key(Qt::Key_Down);
    EXPECT_EQ(v.view->lines(), (QStringList{"one", "two", "three"}));
    v.key(Qt::Key_PageDown);
    EXPECT_EQ(v.view->lines(), (QStringList{"one", "two", "three"}));
    // Dragging anywhere in it still shows it all from its first line.
    v.drag(9000);
    EXPECT_EQ(v.view->lines(), (QStringList{"one", "two", "three"}));
    // A last line without a line end is shown too.
    v.write("four", true);
    v.view->refreshFile();
    EXPECT_EQ(v.last(), "four");
}

TEST(FileView, DragToTheEndShowsTheLastFullPage)
{
    View v(numberedLines(0, 1000));
    ASSERT_TRUE(v.open());
    const int n = v.view->viewLineCount();
    ASSERT_GT(n, 5);
    EXPECT_EQ(v.view->lines().size(), n);
    EXPECT_EQ(v.first(), lineText(0));
    v.drag(10000);
    ASSERT_EQ(v.view->lines().size(), n);
    EXPECT_EQ(v.last(), lineText(999));
    EXPECT_EQ(v.first(), lineText(1000 - n));
    EXPECT_EQ(v.view->lineStarts().front(), uint64_t(1000 - n) * 100);
    EXPECT_TRUE(v.view->atEnd());
    // Down at the end changes nothing.
    v.key(Qt::Key_Down);
    EXPECT_EQ(v.last(), lineText(999));
    EXPECT_EQ(v.view->lines().size(), n);
    // Just short of the end (a start with less than a view behind it): still the last page.
    v.drag(9990);
    EXPECT_EQ(v.last(), lineText(999));
    EXPECT_EQ(v.view->lines().size(), n);
}

TEST(FileView, MidLineJumpSkipsThePartialLineAndMovesCountFromTheView)
{
    View v(numberedLines(0, 1000));
    ASSERT_TRUE(v.open());
    const int n = v.view->viewLineCount();
    // 100000 bytes: 5005 of 10000 is byte 50050, the middle of line 500.
    v.drag(5005);
    EXPECT_EQ(v.first(), lineText(501));
    EXPECT_EQ(v.view->lineStarts().front(), 50100u);
    EXPECT_EQ(v.view->lines().size(), n);
    // A line down moves by one line from what is shown, and back up again.
    v.key(Qt::Key_Down);
    EXPECT_EQ(v.first(), lineText(502));
    EXPECT_EQ(v.bar.value(), 5020);
    v.key(Qt::Key_Up);
    EXPECT_EQ(v.first(), lineText(501));
    v.key(Qt::Key_PageDown);
    EXPECT_EQ(v.first(), lineText(501 + n));
    v.key(Qt::Key_PageUp);
    EXPECT_EQ(v.first(), lineText(501));
    // A jump exactly onto a line start drops that line as the one the position falls in.
    v.drag(5000);
    EXPECT_EQ(v.first(), lineText(501));
    // The wheel: towards the user is down.
    QWheelEvent down(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(v.view->viewport(), &down);
    EXPECT_EQ(v.first(), lineText(502));
    QWheelEvent up(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(v.view->viewport(), &up);
    EXPECT_EQ(v.first(), lineText(501));
}

TEST(FileView, UpAtTheStartChangesNothing)
{
    View v(numberedLines(0, 200));
    ASSERT_TRUE(v.open());
    EXPECT_EQ(v.bar.value(), 0);
    const QStringList before = v.view->lines();
    // Not even a scroll bar set by hand is touched.
    v.bar.setValue(1234);
    v.key(Qt::Key_Up);
    v.key(Qt::Key_PageUp);
    EXPECT_EQ(v.view->lines(), before);
    EXPECT_EQ(v.view->viewStart(), 0);
    EXPECT_EQ(v.bar.value(), 1234);
}

TEST(FileView, GrowthThenRefreshReadsAtTheSameFraction)
{
    View v(numberedLines(0, 1000));
    ASSERT_TRUE(v.open());
    v.drag(5000);
    EXPECT_EQ(v.first(), lineText(501));
    v.write(numberedLines(1000, 1000), true);
    // Nothing moves until the refresh.
    EXPECT_EQ(v.first(), lineText(501));
    v.view->refreshFile();
    EXPECT_EQ(v.bar.value(), 5000);
    EXPECT_EQ(v.view->storedFileSize(), 200000);
    EXPECT_EQ(v.first(), lineText(1001));
    // A log replaced under its name (rotated) is read afresh.
    std::filesystem::remove(v.path);
    v.write("fresh\nlog\n");
    v.drag(0);
    v.view->refreshFile();
    EXPECT_EQ(v.view->lines(), (QStringList{"fresh", "log"}));
}

TEST(FileView, ResizeRecountsTheLinesAndReadsAtTheFraction)
{
    View v(numberedLines(0, 1000), 500);
    ASSERT_TRUE(v.open());
    const int tall = v.view->viewLineCount();
    v.drag(2505);
    EXPECT_EQ(v.first(), lineText(251));
    v.view->resize(600, 200);
    guitest::waitFor([&] { return v.view->viewLineCount() < tall; }, 2000);
    const int small = v.view->viewLineCount();
    EXPECT_LT(small, tall);
    EXPECT_GE(small, 1);
    EXPECT_EQ(v.view->lines().size(), small);
    EXPECT_EQ(v.first(), lineText(251));
    // Squeezed to nothing, it still shows one line.
    v.view->resize(600, 1);
    guitest::waitFor([&] { return v.view->viewLineCount() == 1; }, 2000);
    EXPECT_EQ(v.view->viewLineCount(), 1);
    EXPECT_EQ(v.view->lines().size(), 1);
    v.key(Qt::Key_Down);
    EXPECT_EQ(v.first(), lineText(252));
}

TEST(FileView, FilesThatCannotBeShown)
{
    View v("kept\n");
    ASSERT_TRUE(v.open());
    for (const std::string& bad : {v.dir + "/missing.log", v.dir}) {
        v.bar.setValue(500);
        EXPECT_FALSE(v.view->openFile(QString::fromStdString(bad))) << bad;
        EXPECT_EQ(v.view->toPlainText(), "kept\n") << bad;
        EXPECT_EQ(v.bar.value(), 0) << bad;
        EXPECT_TRUE(v.view->fileName().isEmpty()) << bad;
        // No file: moves and refreshes change nothing.
        v.view->refreshFile();
        v.key(Qt::Key_Down);
        EXPECT_EQ(v.view->toPlainText(), "kept\n") << bad;
    }
    EXPECT_FALSE(v.view->openFile(QString()));
}

TEST(FileView, BinaryLinesAreShownUpToTheirFirstNul)
{
    std::string content = std::string("abc\0def\n", 8) + std::string("\0\0\0\n", 4) + "\xff\xfe text\n";
    // And a stretch of every byte value.
    for (int round = 0; round < 64; ++round)
        for (int b = 0; b < 256; ++b)
            content += char(b);
    View v(content);
    ASSERT_TRUE(v.open());
    ASSERT_GE(v.view->lines().size(), 3);
    EXPECT_EQ(v.view->lines()[0], "abc");
    EXPECT_EQ(v.view->lines()[1], "");
    EXPECT_TRUE(v.view->lines()[2].endsWith(" text"));
    v.drag(10000);
    EXPECT_LE(v.view->lines().size(), v.view->viewLineCount());
    for (int value : {1, 3333, 5000, 9999})
        v.drag(value);
    v.key(Qt::Key_PageUp);
    v.key(Qt::Key_PageDown);
}

TEST(FileView, HugeLineWithoutNewlineIsCappedAndReadOnce)
{
    const size_t huge = 50u * 1000 * 1000;
    View v("head\n" + std::string(huge, 'x'));
    ASSERT_TRUE(v.open());
    ASSERT_EQ(v.view->lines().size(), 2);
    EXPECT_EQ(v.view->lines()[0], "head");
    EXPECT_EQ(size_t(v.view->lines()[1].size()), QFileTextEdit::kMaxLineBytes);
    EXPECT_EQ(v.view->lineStarts()[1], 5u);
    // Jumps into the line and to the end step back to the last page, the line still capped.
    QElapsedTimer clock;
    clock.start();
    for (int value : {5000, 10000, 9999}) {
        v.drag(value);
        ASSERT_EQ(v.view->lines().size(), 2) << value;
        EXPECT_EQ(v.view->lines()[0], "head") << value;
        EXPECT_EQ(size_t(v.view->lines()[1].size()), QFileTextEdit::kMaxLineBytes) << value;
    }
    v.key(Qt::Key_Up);
    EXPECT_EQ(v.view->lines()[0], "head");
    // Three jumps through 50 MB: each reads the line about once, not once per step back.
    EXPECT_LT(clock.elapsed(), 20000);
}
