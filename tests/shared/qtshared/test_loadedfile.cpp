// How windows name the files they show: the texts for one file and several, the reasons a
// file gave nothing, and the status-bar label that hides while it names none.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include "loadedfile.h"

// Compares whole strings from the loadedfile functions, so a change of wording shows up here. The
// path texts are built from the paths alone, with no such files made first, while the reasons are
// asked about real entries in a temporary folder. The label gets its kind when it is built and its
// paths later, and must show the same kind of text.
TEST(LoadedFile, TextsNameTheFileOrTheFirstOfSeveral)
{
    const struct {
        QStringList paths;
        QString kind;
        QString text;
    } cases[] = {
        {{}, {}, {}},
        {{"/data/run/frame.txt"}, {}, "File: frame.txt"},
        {{"/data/run/ob_001.txt", "/data/run/ob_002.txt", "/data/run/ob_003.txt"}, {}, "Files: ob_001.txt and 2 more"},
        {{"/data/run/ob.zmf"}, "Open beam", "Open beam: ob.zmf"},
        {{"/data/a.zmf", "/data/b.zmf"}, "Sample", "Sample: a.zmf and 1 more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(loadedfile::text(c.paths, c.kind), c.text);
    }
    EXPECT_EQ(loadedfile::toolTip({"/data/a.zmf", "/data/b.zmf"}),
              QDir::toNativeSeparators("/data/a.zmf") + "\n" + QDir::toNativeSeparators("/data/b.zmf"));
    // The full stop that ends the given reason is dropped, so "no such file." closes the message
    // as "no such file".
    EXPECT_EQ(loadedfile::failure("/data/a.zmf", "no such file."),
              "Cannot load " + QDir::toNativeSeparators("/data/a.zmf") + ": no such file");
    // A reason of blanks counts as none: the colon goes as well and the message ends with the
    // path.
    EXPECT_EQ(loadedfile::failure("/data/a.zmf", " "), "Cannot load " + QDir::toNativeSeparators("/data/a.zmf"));
}

TEST(LoadedFile, ReasonsComeFromTheFileSystemFirst)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("frame.txt");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("not a frame");
    out.close();
    EXPECT_EQ(loadedfile::reasonFor(dir.filePath("missing.txt")), "no such file");
    EXPECT_EQ(loadedfile::reasonFor(dir.path()), "it is a folder");
    // The file exists and can be read, so the default reason is left; a reason given by the caller
    // takes its place in the next call.
    EXPECT_EQ(loadedfile::reasonFor(file), "it holds no frame this program reads");
    EXPECT_EQ(loadedfile::reasonFor(file, "a scan is running"), "a scan is running");
    // Without permission (root reads every file: nothing to see there).
    if (geteuid() != 0) {
        ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::WriteOwner));
        EXPECT_EQ(loadedfile::reasonFor(file), "the file cannot be read");
    }
}

TEST(LoadedFile, TheLabelHidesWhileItNamesNothing)
{
    loadedfile::Label label(nullptr, "Sample");
    EXPECT_TRUE(label.isHidden());
    label.setFiles({"/data/s_1.zmf", "/data/s_2.zmf"});
    EXPECT_FALSE(label.isHidden());
    EXPECT_EQ(label.text(), "Sample: s_1.zmf and 1 more");
    EXPECT_EQ(label.files().size(), 2);
    EXPECT_TRUE(label.toolTip().contains("s_2.zmf"));
    label.clearFiles();
    EXPECT_TRUE(label.isHidden());
    EXPECT_TRUE(label.text().isEmpty());
    EXPECT_TRUE(label.toolTip().isEmpty());
}
