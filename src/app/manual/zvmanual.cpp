// Renders the user manual (Markdown with pictures beside it) to the PDF file that the Help
// actions open:
//
//   zv_manual <manual.md> <output.pdf>
//
// The build runs it without a display. The PDF is written whole or not at all: into a
// temporary file beside the target that replaces it only once every page is written.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QAbstractTextDocumentLayout>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

int fail(const QString& text)
{
    std::fprintf(stderr, "zv_manual: %s\n", text.toLocal8Bit().constData());
    return 1;
}

// Text, layout and pictures are measured in 96-dpi pixels whatever the output's resolution.
constexpr double kLayoutDpi = 96.0;

// Fits every picture into width (layout pixels), keeping its aspect; a picture that cannot be
// loaded is named in *missing.
void fitImages(QTextDocument* doc, double width, QStringList* missing)
{
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isImageFormat())
                continue;
            QTextImageFormat format = fragment.charFormat().toImageFormat();
            const QVariant resource = doc->resource(QTextDocument::ImageResource, QUrl(format.name()));
            const QImage image = resource.value<QImage>();
            if (image.isNull()) {
                missing->append(doc->baseUrl().resolved(QUrl(format.name())).toLocalFile());
                continue;
            }
            double w = image.width(), h = image.height();
            if (w > width) {
                h *= width / w;
                w = width;
            }
            format.setWidth(w);
            format.setHeight(h);
            QTextCursor cursor(doc);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.setCharFormat(format);
        }
    }
}

// A title never ends a page: one whose next block starts on the following page moves there
// with it. Pagination moves a line that would cross the page's end to the next page, so the
// first line's place says where the next block starts. Each move changes the pages after it,
// so the layout is made again from the start for the next one.
void keepTitlesWithText(QTextDocument* doc, double pageHeight)
{
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    for (int moves = 0; moves < 1000; ++moves) {
        doc->markContentsDirty(0, doc->characterCount());
        layout->documentSize();
        QTextBlock moved;
        for (QTextBlock block = doc->begin(); block.isValid() && !moved.isValid(); block = block.next()) {
            const QTextBlock next = block.next();
            if (block.blockFormat().headingLevel() == 0 || !next.isValid() || !next.layout() ||
                next.layout()->lineCount() == 0 ||
                block.blockFormat().pageBreakPolicy() == QTextFormat::PageBreak_AlwaysBefore)
                continue;
            const double top = layout->blockBoundingRect(block).top();
            const double firstLineBottom =
                layout->blockBoundingRect(next).top() + next.layout()->lineAt(0).rect().bottom();
            if (int(top / pageHeight) != int((firstLineBottom - 1) / pageHeight))
                moved = block;
        }
        if (!moved.isValid())
            return;
        QTextBlockFormat format = moved.blockFormat();
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        QTextCursor(moved).setBlockFormat(format);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The build has no display; a caller that names a platform keeps it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return fail("usage: zv_manual <manual.md> <output.pdf>");
    const QString source = args[1];
    const QString target = args[2];

    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return fail(QString("Cannot read %1 (%2)").arg(source, in.errorString()));
    const QByteArray markdown = in.readAll();
    if (in.error() != QFileDevice::NoError)
        return fail(QString("Cannot read %1 (%2)").arg(source, in.errorString()));

    QTextDocument doc;
    // Pictures are named relative to the manual.
    doc.setBaseUrl(QUrl::fromLocalFile(QFileInfo(source).absoluteDir().absolutePath() + "/"));
    QFont font("DejaVu Sans");
    font.setPointSizeF(10);
    doc.setDefaultFont(font);
    doc.setMarkdown(QString::fromUtf8(markdown));
    doc.setMetaInformation(QTextDocument::DocumentTitle, "Zarvo user manual");

    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return fail(QString("Cannot make the folder of %1").arg(target));
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return fail(QString("Cannot write %1 (%2)").arg(target, out.errorString()));

    {
        QPdfWriter writer(&out);
        writer.setTitle("Zarvo user manual");
        writer.setCreator("zv_manual");
        writer.setResolution(300);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter));
        const QRect body = writer.pageLayout().paintRectPixels(writer.resolution());
        const double scale = writer.resolution() / kLayoutDpi;
        const QSizeF page(body.width() / scale, body.height() / scale);

        doc.setPageSize(page);
        QStringList missing;
        fitImages(&doc, page.width() - 2 * doc.documentMargin(), &missing);
        if (!missing.isEmpty()) {
            out.cancelWriting();
            return fail(QString("Cannot load the picture %1 of %2").arg(missing.join(", "), source));
        }
        keepTitlesWithText(&doc, page.height());

        QPainter painter;
        if (!painter.begin(&writer)) {
            out.cancelWriting();
            return fail(QString("Cannot write %1").arg(target));
        }
        painter.scale(scale, scale);
        // Every page up to the end of the last block: a page count taken from a layout that a
        // moved title left unfinished would cut the manual short.
        const double end = doc.documentLayout()->blockBoundingRect(doc.lastBlock()).bottom();
        const int pages = std::max(doc.pageCount(), int(std::ceil(end / page.height())));
        for (int p = 0; p < pages; ++p) {
            if (p > 0)
                writer.newPage();
            painter.save();
            painter.translate(0, -p * page.height());
            doc.drawContents(&painter, QRectF(0, p * page.height(), page.width(), page.height()));
            painter.restore();
        }
        if (!painter.end()) {
            out.cancelWriting();
            return fail(QString("Cannot write %1").arg(target));
        }
    }
    if (!out.commit())
        return fail(QString("Cannot write %1 (%2)").arg(target, out.errorString()));
    return 0;
}
