// The calibration grid of the material decomposition: its text file, the dialog in which the
// user types the values and draws the areas, and the plot of the calibration items, rendered
// offscreen. Modal windows are answered by a bounded script.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "dlgmdgrid.h"
#include "huescanhost.h"
#include "mdgrid.h"
#include "modalscript.h"
#include "qmdcalibgrid.h"
#include "qmpxframe.h"
#include "qmpxframepanel.h"
#include "ui_dlgmdgrid.h"

using namespace hstest;
using namespace devhelmtest;
using PluginAssaykit::CalibItem;
using PluginAssaykit::DlgMdGrid;
using PluginAssaykit::Grid;
using PluginAssaykit::GridPoint;
using PluginAssaykit::QMDCalibGrid;

namespace {

// Checks the grid at three levels: Grid reads and writes its text form, DlgMdGrid edits a Grid
// passed by pointer, and QMDCalibGrid paints items into an image whose single pixels are compared.
// The file tests go through readAll, writeAll and same, with the 2 x 1 grid and its expected text
// as shared fixtures. The scripted dialog tests queue their steps before the call that opens the
// window; the steps copy what they see into locals, and most results are compared after that call
// has returned. The plot tests compute each expected pixel from margins of one tenth of the
// widget's size.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const std::string& path, const std::string& text)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it for reading. Binary mode keeps newlines and zero bytes as given.
    std::ofstream(path, std::ios::binary) << text;
}

Grid twoByOne()
{
    // QRect built from two points includes both corners, so (10,10) to (19,19) is 10 x 10 pixels.
    // The value 0.5 is exact in binary and in six decimals, so a round trip can be compared
    // without a tolerance.
    Grid g;
    g.columns = 2;
    g.rows = 1;
    g.points = {GridPoint{0, 0, QRect(QPoint(10, 10), QPoint(19, 19))},
                GridPoint{1, 0.5, QRect(QPoint(30, 10), QPoint(39, 19))}};
    return g;
}

bool same(const Grid& a, const Grid& b)
{
    // The sizes are compared first because the loop below indexes b with a's count.
    if (a.columns != b.columns || a.rows != b.rows || a.points.size() != b.points.size())
        return false;
    for (qsizetype i = 0; i < a.points.size(); ++i)
        if (a.points[i].value1 != b.points[i].value1 || a.points[i].value2 != b.points[i].value2 ||
            a.points[i].area != b.points[i].area)
            return false;
    return true;
}

// The header holds columns and rows; each further line holds left, top, right and bottom of an
// area, then its two values with six decimals. Right and bottom are the inclusive corners, 19 and
// not the width 10.
const char* const twoByOneText = "2 1\n[10,10,19,19]=[0.000000,0.000000]\n[30,10,39,19]=[1.000000,0.500000]\n";

} // namespace

TEST(MdGridFile, TwoByOneGridIsThreeLinesAndReadsBack)
{
    const std::string path = freshDir() + "/grid.txt";
    const Grid grid = twoByOne();
    ASSERT_TRUE(grid.saveToFile(path.c_str()));
    EXPECT_EQ(readAll(path), twoByOneText);
    Grid back;
    ASSERT_TRUE(back.loadFromFile(path.c_str()));
    EXPECT_TRUE(same(back, grid));

    // A user locale with a decimal comma changes neither the file nor its reading.
    const char* german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    const std::string again = freshDir() + "/grid.txt";
    ASSERT_TRUE(grid.saveToFile(again.c_str()));
    Grid inGerman;
    const bool read = inGerman.loadFromFile(again.c_str());
    // The numeric locale belongs to the whole process, so it is put back before the comparisons
    // and before other tests format numbers. The result of the read is already kept in a local.
    std::setlocale(LC_NUMERIC, "C");
    // setlocale gives null where the locale is not installed; the check then runs under the former
    // locale, and the message tells which of the two it was.
    EXPECT_EQ(readAll(again), twoByOneText) << (german ? "de_DE" : "no de_DE locale");
    EXPECT_TRUE(read);
    EXPECT_TRUE(same(inGerman, grid));
}

TEST(MdGridFile, ReaderCases)
{
    const QRect a(QPoint(1, 2), QPoint(3, 4));
    // The last three fields are expected for refused texts too: once the header is accepted its
    // size stays, and so do the points read before the bad line. "2 2" with three lines gives
    // false, yet a 2 x 2 grid of 3 points.
    struct Case {
        const char* name;
        std::string text;
        bool result;
        int columns, rows;
        qsizetype points;
    } cases[] = {
        {"header 2 2 with three lines", "2 2\n[1,2,3,4]=[1,2]\n[1,2,3,4]=[1,2]\n[1,2,3,4]=[1,2]\n", false, 2, 2, 3},
        {"blanks before numbers, no whitespace between lines",
         "  1   2[ 1,  2,\t3, 4]=[ 1.5, -2e1][1,2,3,4]=[ 0,0]", true, 1, 2, 2},
        {"lines across newlines", "1\n1\n\n[1,\n2,3,4]=[7,\n8]", true, 1, 1, 1},
        {"empty grid", "0 0\n", true, 0, 0, 0},
        {"blank before a bracket", "1 1\n[1,2,3,4] =[1,2]\n", false, 1, 1, 0},
        {"blank before a comma", "1 1\n[1 ,2,3,4]=[1,2]\n", false, 1, 1, 0},
        {"truncated line", "2 1\n[1,2,3,4]=[1,2]\n[1,2,3", false, 2, 1, 1},
        {"a word for a number", "1 1\n[1,2,3,4]=[one,2]\n", false, 1, 1, 0},
        {"an int too large", "1 1\n[99999999999,2,3,4]=[1,2]\n", false, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = freshDir() + "/grid.txt";
        writeAll(path, c.text);
        Grid g = twoByOne(); // a former grid: the reader replaces its points
        EXPECT_EQ(g.loadFromFile(path.c_str()), c.result);
        EXPECT_EQ(g.columns, c.columns);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(g.points.size(), c.points);
        // This picks the single case with 1 column and 2 rows, whose first line has blanks and a
        // tab inside the brackets and the exponent form -2e1, which must read as -20.
        if (c.points > 0 && c.columns == 1 && c.rows == 2) {
            EXPECT_EQ(g.points[0].area, a);
            EXPECT_EQ(g.points[0].value1, 1.5);
            EXPECT_EQ(g.points[0].value2, -20);
        }
    }
}

// Files that cannot be a grid leave the former grid whole.
TEST(MdGridFile, RefusedFilesLeaveTheGridUnchanged)
{
    const std::string dir = freshDir();
    // The limit is on the product of the header: 101 x 100 is 10100, just over 10000. The product
    // of the huge header does not fit in a 32-bit int, so it must not be computed as one before
    // the comparison.
    struct Case {
        const char* name;
        // A std::string and not a C string, because the binary case starts with a zero byte and is
        // built with its length of 4.
        std::string text;
    } cases[] = {
        {"negative columns", "-1 2\n"},   {"negative rows", "2 -3\n"},
        {"too many points", "101 100\n"}, {"huge header", "2147483647 2147483647\n"},
        {"no header", "[1,2,3,4]=[1,2]\n"}, {"empty file", ""},
        {"binary bytes", std::string("\x00\xff\x01\x02", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/g.txt";
        writeAll(path, c.text);
        Grid g = twoByOne();
        EXPECT_FALSE(g.loadFromFile(path.c_str()));
        EXPECT_TRUE(same(g, twoByOne()));
    }
    Grid g = twoByOne();
    // The parent directory does not exist, so the path can be opened neither for reading nor,
    // further down, for writing. A null path has to give false as well.
    EXPECT_FALSE(g.loadFromFile((dir + "/missing/g.txt").c_str()));
    EXPECT_FALSE(g.loadFromFile(nullptr));
    EXPECT_TRUE(same(g, twoByOne()));
    EXPECT_FALSE(g.saveToFile((dir + "/missing/g.txt").c_str()));
    EXPECT_FALSE(g.saveToFile(nullptr));

    // 100 x 100 is the largest grid a file may hold.
    std::string big = "100 100\n";
    for (int i = 0; i < 10000; ++i)
        big += "[0,0,1,1]=[1,2]\n";
    writeAll(dir + "/big.txt", big);
    ASSERT_TRUE(g.loadFromFile((dir + "/big.txt").c_str()));
    EXPECT_EQ(g.points.size(), 10000);
}

// ---------------------------------------------------------------------------------------------
// The dialog

namespace {

std::vector<double> frameOf(int w, int h)
{
    // The width is widened before the multiplication, so the product is formed in size_t. The
    // values repeat 0 to 16, which gives the image some contrast.
    std::vector<double> v(size_t(w) * h);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = double(i % 17);
    return v;
}

// Goes through the real button, so the dialog's own checks run; with a wrong number of areas this
// same click brings up the count warning.
void clickOk(DlgMdGrid* dialog) { dialog->ui->bbOkCancel->button(QDialogButtonBox::Ok)->click(); }

// Areas of a columns x rows grid, in grid order.
QList<QRect> areasFor(int columns, int rows)
{
    // The areas run row by row, so cell (c, r) has index r * columns + c. With a pitch of 10 and a
    // size of 5 they never overlap.
    QList<QRect> list;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            list.append(QRect(c * 10, r * 10, 5, 5));
    return list;
}

// A drag on the image from one widget point to another.
void drag(QWidget* image, QPoint from, QPoint to)
{
    // sendEvent delivers at once, so the drag has been handled when this function returns. The
    // button argument names what changed and the next one what is held: a move changes none while
    // left is held, a release changes left and leaves none held.
    QMouseEvent press(QEvent::MouseButtonPress, from, image->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(image, &press);
    QMouseEvent move(QEvent::MouseMove, to, image->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(image, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, image->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(image, &release);
}

} // namespace

TEST(MdGridDialog, WiderGridRefillsTheCellsAndOkGivesColumnAndRow)
{
    std::vector<double> frame = frameOf(64, 32);
    Grid grid = twoByOne();
    DlgMdGrid dialog;
    bool accepted = false;
    QStringList cells;
    {
        ModalScript script;
        script.then(stepOn<DlgMdGrid>("widen and accept", [&](DlgMdGrid* d) {
            // Table items are addressed by row first, so this is column 1 of row 0, shown as its
            // two values joined by a comma.
            EXPECT_EQ(d->ui->twGrid->item(0, 1)->text(), "1,0.5");
            EXPECT_EQ(d->areas.size(), 2);
            EXPECT_EQ(d->ui->mpxPanel->mFrame->image->selectionRects, d->areas);
            // A change of size refills all cells with "column,row", not just the new one: "1,0.5"
            // becomes "1,0".
            d->ui->sbGridW->setValue(3);
            for (int c = 0; c < 3; ++c)
                cells << d->ui->twGrid->item(0, c)->text();
            // Three cells need three areas before Ok is taken; the two areas of the former grid
            // would not match.
            d->areas = areasFor(3, 1);
            clickOk(d);
        }));
        accepted = dialog.showDialog(frame.data(), 64, 32, &grid);
    }
    EXPECT_TRUE(accepted);
    EXPECT_EQ(cells, (QStringList{"0,0", "1,0", "2,0"}));
    ASSERT_EQ(grid.points.size(), 3);
    EXPECT_EQ(grid.columns, 3);
    EXPECT_EQ(grid.rows, 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(grid.points[c].value1, c);
        EXPECT_EQ(grid.points[c].value2, 0);
        EXPECT_EQ(grid.points[c].area, areasFor(3, 1)[c]);
    }
}

TEST(MdGridDialog, CancelGivesFalse)
{
    std::vector<double> frame = frameOf(16, 16);
    Grid grid;
    DlgMdGrid dialog;
    // Starts as the opposite of the expected answer, so the false below must come from showDialog.
    bool accepted = true;
    {
        ModalScript script;
        script.then(stepOn<DlgMdGrid>("cancel", [&](DlgMdGrid* d) {
            // A grid of size 0 shows 1 x 1.
            EXPECT_EQ(d->ui->sbGridW->value(), 1);
            EXPECT_EQ(d->ui->twGrid->item(0, 0)->text(), "0,0");
            d->ui->bbOkCancel->button(QDialogButtonBox::Cancel)->click();
        }));
        accepted = dialog.showDialog(frame.data(), 16, 16, &grid);
    }
    EXPECT_FALSE(accepted);
}

TEST(MdGridDialog, CellsThatAreNotTwoNumbersAreRefused)
{
    // The cases are no comma, one number, three numbers, an empty first number and a word. Column
    // comes before row here, as in the message, while the table takes the row first.
    struct Case {
        const char* text;
        int column, row;
    } cases[] = {{"1;2", 1, 0}, {"1", 0, 1}, {"1,2,3", 1, 1}, {",2", 0, 0}, {"a,2", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Grid grid = twoByOne();
        DlgMdGrid dialog;
        // The dialog is never shown: the grid is set by hand and getValuesFromGui is called
        // directly, so the message box is the one window the script has to answer.
        dialog.grid = &grid;
        dialog.ui->sbGridW->setValue(2);
        dialog.ui->sbGridH->setValue(2);
        // Four areas fit the 2 x 2 size, so the cell text is the only thing left to refuse.
        dialog.areas = areasFor(2, 2);
        dialog.ui->twGrid->item(0, 0)->setText(" 4 , 5 "); // blanks around numbers are fine
        dialog.ui->twGrid->item(c.row, c.column)->setText(c.text);
        // The title starts as "x" so that the empty title expected below is known to have been
        // read from the box.
        QString title = "x", text;
        bool taken = true;
        {
            ModalScript script;
            script.then(readMessage(&title, &text));
            taken = dialog.getValuesFromGui();
        }
        EXPECT_FALSE(taken);
        EXPECT_EQ(title, "");
        EXPECT_EQ(text, QStringLiteral("Invalid data in grid [%1, %2] = \"%3\"").arg(c.column).arg(c.row).arg(c.text));
        // A refusal must leave the grid whole, here still 2 x 1 with its old values, even where
        // cell [0, 0] held good numbers.
        EXPECT_TRUE(same(grid, twoByOne()));
    }
}

TEST(MdGridDialog, FourAreasDrawnForTwoByThreeGiveTheCountWarning)
{
    std::vector<double> frame = frameOf(64, 64);
    Grid grid;
    grid.columns = 2;
    grid.rows = 3;
    DlgMdGrid dialog;
    QString text;
    QStringList buttonTexts;
    qsizetype drawn = -1;
    bool accepted = true;
    {
        ModalScript script;
        script.then(stepOn<DlgMdGrid>("draw four areas", [&](DlgMdGrid* d) {
            QMpxImage* image = d->ui->mpxPanel->mFrame->image;
            // The first click drops the shown areas and turns the button into "Finish"; the second
            // one takes the drawn areas over into the dialog and restores the text.
            d->ui->btDefine->click();
            buttonTexts << d->ui->btDefine->text();
            EXPECT_TRUE(image->selectionRects.isEmpty());
            // The drags cover x from 5 to 25, 35 to 55, 65 to 85 and 95 to 115, so four separate
            // areas result.
            for (int k = 0; k < 4; ++k)
                drag(image, QPoint(5 + 30 * k, 10), QPoint(25 + 30 * k, 40));
            d->ui->btDefine->click();
            buttonTexts << d->ui->btDefine->text();
            drawn = d->areas.size();
            EXPECT_TRUE(image->zoomOnDrag);
            clickOk(d);
        }));
        // Ok finds 4 areas for 2 x 3 = 6 cells and warns. The dialog stays open after that, so a
        // further step has to reject it, or showDialog would not return.
        script.then(stepOn<QMessageBox>("read the warning", [&](QMessageBox* box) {
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        }));
        script.then(stepOn<DlgMdGrid>("still open: cancel", [](DlgMdGrid* d) { d->reject(); }));
        accepted = dialog.showDialog(frame.data(), 64, 64, &grid);
    }
    EXPECT_FALSE(accepted);
    EXPECT_EQ(buttonTexts, (QStringList{"Finish", "Define areas"}));
    EXPECT_EQ(drawn, 4);
    EXPECT_EQ(text, "Areas count does not correspond to grid dimensions!");
    EXPECT_TRUE(grid.points.isEmpty());
}

TEST(MdGridDialog, LoadAndSaveRefillTheTable)
{
    const std::string dir = freshDir();
    writeAll(dir + "/in.txt", twoByOneText);
    // A file that ended early: the cells beyond its points keep their column and row.
    writeAll(dir + "/short.txt", "2 2\n[1,1,2,2]=[7,8]\n");
    std::vector<double> frame = frameOf(48, 24);
    Grid grid;
    DlgMdGrid dialog;
    QStringList loaded, shortCells;
    int loadedW = 0, loadedH = 0;
    QList<QRect> shownAreas;
    {
        ModalScript script;
        // The click opens a file dialog, which the next step answers; the order of the steps must
        // follow the order in which the windows appear.
        script.then(stepOn<DlgMdGrid>("load", [](DlgMdGrid* d) { d->ui->btLoad->click(); }));
        script.then(chooseFiles(QString::fromStdString(dir), {"in.txt"}));
        script.then(stepOn<DlgMdGrid>("edit and save", [&](DlgMdGrid* d) {
            loadedW = d->ui->sbGridW->value();
            loadedH = d->ui->sbGridH->value();
            loaded << d->ui->twGrid->item(0, 0)->text() << d->ui->twGrid->item(0, 1)->text();
            shownAreas = d->ui->mpxPanel->mFrame->image->selectionRects;
            // The edit is made in the table alone, so the saved text shows that saving takes the
            // cells' present values: "2.25,3" is written as 2.250000,3.000000.
            d->ui->twGrid->item(0, 1)->setText("2.25,3");
            d->ui->btSave->click();
        }));
        script.then(typeSaveName(QString::fromStdString(dir + "/out.txt")));
        script.then(stepOn<DlgMdGrid>("load a short file", [](DlgMdGrid* d) { d->ui->btLoad->click(); }));
        script.then(chooseFiles(QString::fromStdString(dir), {"short.txt"}));
        script.then(stepOn<DlgMdGrid>("read and cancel", [&](DlgMdGrid* d) {
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c)
                    shortCells << d->ui->twGrid->item(r, c)->text();
            d->reject();
        }));
        dialog.showDialog(frame.data(), 48, 24, &grid);
    }
    EXPECT_EQ(loadedW, 2);
    EXPECT_EQ(loadedH, 1);
    EXPECT_EQ(loaded, (QStringList{"0,0", "1,0.5"}));
    EXPECT_EQ(shownAreas, (QList<QRect>{twoByOne().points[0].area, twoByOne().points[1].area}));
    EXPECT_EQ(readAll(dir + "/out.txt"),
              "2 1\n[10,10,19,19]=[0.000000,0.000000]\n[30,10,39,19]=[2.250000,3.000000]\n");
    // The short file gives one point, so the first cell shows 7,8 and the other three show
    // "column,row", listed row by row: item (0, 1) is "1,0" and item (1, 0) is "0,1".
    EXPECT_EQ(shortCells, (QStringList{"7,8", "1,0", "0,1", "1,1"}));
    // The grid was edited in place, also by the load that came short.
    EXPECT_EQ(grid.columns, 2);
    EXPECT_EQ(grid.rows, 2);
    EXPECT_EQ(grid.points.size(), 1);
}

TEST(MdGridDialog, SizeStaysWithinWhatAFileHolds)
{
    DlgMdGrid dialog;
    dialog.ui->sbGridW->setValue(500);
    EXPECT_EQ(dialog.ui->sbGridW->value(), 500);
    // The limit of 10000 points is shared between the two boxes: 500 columns leave 10000 / 500 =
    // 20 rows, so asking for 1000 rows ends at 20.
    EXPECT_EQ(dialog.ui->sbGridH->maximum(), 20);
    dialog.ui->sbGridH->setValue(1000);
    EXPECT_EQ(dialog.ui->sbGridH->value(), 20);
    EXPECT_EQ(dialog.ui->twGrid->rowCount() * dialog.ui->twGrid->columnCount(), 10000);
}

// ---------------------------------------------------------------------------------------------
// The plot

namespace {

QImage render(QMDCalibGrid& plot)
{
    QImage image(plot.size(), QImage::Format_RGB32);
    // Magenta marks what the plot leaves unpainted, so a white pixel in a test proves that the
    // background was drawn.
    image.fill(Qt::magenta);
    plot.render(&image);
    return image;
}

// Only the third and fourth members matter to the plot: a is the horizontal place and b the
// vertical one.
CalibItem item(double a, double b) { return CalibItem{0, 0, a, b, 0, 0}; }

QList<CalibItem> mesh(double a0, double b0)
{
    // Four items in row order, as the 2 x 2 mesh needs them. The largest value is 1 each way as
    // long as a0 and b0 do not exceed it.
    return {item(a0, b0), item(1, b0), item(a0, 1), item(1, 1)};
}

bool isColor(const QImage& image, int x, int y, QColor color) { return image.pixelColor(x, y) == color; }

} // namespace

TEST(MdCalibPlot, LargestValuesLandAtTheNinetiethAndTenthPercent)
{
    QMDCalibGrid plot;
    // The margins are 20 and 10 pixels, which leaves 160 x 80 for the data. The range starts at 0
    // and not at the smallest value: a = 0.5 lands at 20 + 0.5 * 160 = 100, b = 0.5 at 90 - 0.5 *
    // 80 = 50.
    plot.resize(200, 100);
    plot.setItems(mesh(0.5, 0.5), 2, 2);
    const QImage image = render(plot);
    // The item (1, 1) at x = 0.9 w, y = 0.1 h: a blue dot there, white just beside it; the
    // item (0.5, 0.5) half way.
    EXPECT_TRUE(isColor(image, 180, 10, Qt::blue));
    EXPECT_TRUE(isColor(image, 186, 10, Qt::white));
    EXPECT_TRUE(isColor(image, 100, 50, Qt::blue));
    // Axes from (0.1 w, 0.9 h) to (0.9 w, 0.9 h) and to (0.1 w, 0.1 h): black.
    EXPECT_TRUE(isColor(image, 100, 90, Qt::black));
    EXPECT_TRUE(isColor(image, 179, 90, Qt::black));
    EXPECT_TRUE(isColor(image, 20, 50, Qt::black));
    EXPECT_TRUE(isColor(image, 20, 11, Qt::black));
    // The mesh between neighbours, in gray; white elsewhere, also beyond the axes.
    EXPECT_TRUE(isColor(image, 140, 50, Qt::gray));
    EXPECT_TRUE(isColor(image, 180, 30, Qt::gray));
    EXPECT_TRUE(isColor(image, 60, 70, Qt::white));
    EXPECT_TRUE(isColor(image, 10, 95, Qt::white));
}

TEST(MdCalibPlot, NegativeSmallestAMovesTheAxisRight)
{
    QMDCalibGrid plot;
    plot.resize(200, 100);
    plot.setItems(mesh(-1, 0), 2, 2);
    const QImage image = render(plot);
    // Range 2: scale 80, the vertical axis at 0.1 w + 80.
    EXPECT_TRUE(isColor(image, 100, 50, Qt::black));
    // This pixel stands for (-0.75, 0.5), inside the mesh but on none of its lines; it would be
    // black if the axis had stayed at the left margin.
    EXPECT_TRUE(isColor(image, 40, 50, Qt::white));
    EXPECT_TRUE(isColor(image, 20, 50, Qt::gray)); // the mesh edge of the items at a = -1
    EXPECT_TRUE(isColor(image, 180, 10, Qt::blue));
}

TEST(MdCalibPlot, SamplePointsMeanAndCell)
{
    QMDCalibGrid plot;
    plot.resize(200, 100);
    plot.setItems(mesh(0, 0), 2, 2);
    plot.samplePoints = {QPointF(0.5, 0.5)};
    QImage image = render(plot);
    EXPECT_TRUE(isColor(image, 100, 50, Qt::red)); // (0.5, 0.5) at (100, 50)
    // Counts over the whole picture, since a single sample point must bring no mean mark anywhere,
    // not just none at its own place.
    int cyan = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            cyan += image.pixelColor(x, y) == QColor(Qt::cyan);
    EXPECT_EQ(cyan, 0);

    plot.samplePoints = {QPointF(0.25, 0.25), QPointF(0.75, 0.75)};
    // Corners are in thousandths of a coordinate, so 250 stands for 0.25. The cell spans x from 60
    // to 140 and y from 30 to 70.
    plot.cellCorners[0] = {250, 250};
    plot.cellCorners[1] = {750, 250};
    plot.cellCorners[2] = {750, 750};
    plot.cellCorners[3] = {250, 750};
    // The fifth corner repeats the first, which closes the outline.
    plot.cellCorners[4] = plot.cellCorners[0];
    image = render(plot);
    EXPECT_TRUE(isColor(image, 100, 50, Qt::cyan));  // the mean
    EXPECT_TRUE(isColor(image, 60, 70, Qt::red));    // (0.25, 0.25), drawn over the cell
    EXPECT_TRUE(isColor(image, 140, 30, Qt::red));   // (0.75, 0.75)
    EXPECT_TRUE(isColor(image, 70, 40, Qt::yellow)); // inside the cell
}

TEST(MdCalibPlot, DegenerateInputDrawsNothingOrStaysFinite)
{
    QMDCalibGrid empty;
    empty.resize(120, 80);
    // Without items there is no range to scale by, so even a sample point paints nothing and the
    // picture equals that of a bare QFrame.
    empty.samplePoints = {QPointF(1, 1)};
    QFrame plain;
    plain.resize(120, 80);
    EXPECT_EQ(render(empty), [&] {
        QImage image(plain.size(), QImage::Format_RGB32);
        image.fill(Qt::magenta);
        plain.render(&image);
        return image;
    }());

    // All items at one place: a range of 1 each way, the item at the axes' corner.
    QMDCalibGrid flat;
    flat.resize(200, 100);
    flat.setItems({item(0, 0), item(0, 0)}, 2, 1);
    QImage image = render(flat);
    // The item shares this pixel with the corner of both axes; blue here also shows that items are
    // drawn after the axes.
    EXPECT_TRUE(isColor(image, 20, 90, Qt::blue));

    // NaN and infinite coordinates, and fewer items than columns x rows, are left out.
    flat.setItems({item(NAN, 0), item(INFINITY, 1), item(1, 1)}, 2, 2);
    flat.samplePoints = {QPointF(NAN, 1), QPointF(1, INFINITY)};
    image = render(flat);
    EXPECT_TRUE(isColor(image, 180, 10, Qt::blue));
}

TEST(MdCalibPlot, SavesAPicture)
{
    const std::string dir = freshDir();
    QMDCalibGrid plot;
    plot.resize(160, 120);
    plot.setItems(mesh(0, 0), 2, 2);
    const QString path = QString::fromStdString(dir + "/plot.png");
    ASSERT_TRUE(plot.saveToFile(path));
    QImage back(path);
    ASSERT_EQ(back.size(), QSize(160, 120));
    // The item (1, 1) at 0.9 * 160 = 144 and 0.1 * 120 = 12.
    EXPECT_EQ(back.pixelColor(144, 12), QColor(Qt::blue));
    EXPECT_FALSE(plot.saveToFile(QString::fromStdString(dir + "/missing/plot.png")));
}

namespace {

// Chooses the entry of the popup menu that shows up next, within a bounded wait.
void chooseFromNextPopup(const QString& entry, bool* seen)
{
    // The counter and the poll live on the heap because this function returns before the first
    // timer fires. The caller must call it before opening the menu and keep the flag alive until
    // the polling ends.
    auto tries = std::make_shared<int>(0);
    auto poll = std::make_shared<std::function<void()>>();
    // The poll holds itself (for its next turn): once it ends, the closure is dropped from
    // the event loop, which ends that cycle.
    auto finish = [poll] { QTimer::singleShot(0, [poll] { *poll = nullptr; }); };
    *poll = [=] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions())
                if (action->text() == entry) {
                    *seen = true;
                    menu->setActiveAction(action);
                    QTest::keyClick(menu, Qt::Key_Return);
                    finish();
                    return;
                }
            // A menu without the entry is closed so that its caller can go on; the flag stays
            // false and the test reports it.
            menu->close();
            finish();
            return;
        }
        // At most 400 turns of 10 ms, about 4 seconds, so a menu that never appears cannot keep
        // the poll going.
        if (++*tries < 400)
            QTimer::singleShot(10, *poll);
        else
            finish();
    };
    QTimer::singleShot(10, *poll);
}

} // namespace

TEST(MdCalibPlot, ContextMenuSavesThePictureAndWarnsWhenItCannot)
{
    const std::string dir = freshDir();
    QMDCalibGrid plot;
    plot.resize(160, 120);
    plot.setItems(mesh(0, 0), 2, 2);
    plot.show();
    const QString good = QString::fromStdString(dir + "/menu.png");
    // A suffix no picture format has: the picture cannot be written.
    const QString bad = QString::fromStdString(dir + "/menu.nopicture");
    bool seenGood = false, seenBad = false;
    QString caption, filter, warning;
    {
        ModalScript script;
        script.then(stepOn<QFileDialog>("save as " + good.toStdString(), [&](QFileDialog* dialog) {
            caption = dialog->windowTitle();
            filter = dialog->nameFilters().join(";;");
            dialog->setDirectory(QString::fromStdString(dir));
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(good);
            // QFileDialog declares accept as protected while QDialog has it public; the cast makes
            // the call possible, and being virtual it still runs the file dialog's version.
            static_cast<QDialog*>(dialog)->accept();
        }));
        // Armed before the next line, because the entry has to be chosen while the menu is open.
        chooseFromNextPopup("Save to file...", &seenGood);
        plot.onShowContextMenu(QPoint(10, 10));
    }
    {
        ModalScript script;
        script.then(typeSaveName(bad));
        script.then(stepOn<QMessageBox>("read the warning", [&](QMessageBox* box) {
            warning = box->text();
            box->button(QMessageBox::Ok)->click();
        }));
        chooseFromNextPopup("Save to file...", &seenBad);
        plot.onShowContextMenu(QPoint(10, 10));
    }
    EXPECT_TRUE(seenGood && seenBad);
    EXPECT_EQ(caption, "Save plot to file");
    EXPECT_EQ(filter, "PNG Image (*.png)");
    EXPECT_EQ(QImage(good).size(), QSize(160, 120));
    // The warning must name the path, and the failed save must leave no empty or partial file
    // behind.
    EXPECT_TRUE(warning.contains(bad)) << warning.toStdString();
    EXPECT_FALSE(QFile::exists(bad));
}
