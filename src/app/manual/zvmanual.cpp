// Renders the user manual (Markdown with pictures beside it) to the PDF file that the Help
// actions open:
//
//   zv_manual <manual.md> <output.pdf>
//
// The build runs it without a display. The PDF is written whole or not at all: into a
// temporary file beside the target that replaces it only once every page is written.
#include <QDir>
#include <QFile>
#include <QColor>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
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

// A title never ends a page: a title, with the titles right after it, moves to the next page
// when the first line of the text under them starts there. Pagination moves a line that would
// cross the page's end to the next page, so the first line's place says where the text
// starts. Each move changes the pages after it, so the layout is made again from the start
// for the next one.
void keepTitlesWithText(QTextDocument* doc, double pageHeight)
{
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    auto isTitle = [](const QTextBlock& block) { return block.blockFormat().headingLevel() > 0; };
    for (int moves = 0; moves < 1000; ++moves) {
        doc->markContentsDirty(0, doc->characterCount());
        layout->documentSize();
        QTextBlock moved;
        for (QTextBlock block = doc->begin(); block.isValid() && !moved.isValid(); block = block.next()) {
            if (!isTitle(block) || (block.previous().isValid() && isTitle(block.previous())))
                continue;
            QTextBlock text = block.next();
            while (text.isValid() && isTitle(text))
                text = text.next();
            if (!text.isValid() || !text.layout() || text.layout()->lineCount() == 0)
                continue;
            const double top = layout->blockBoundingRect(block).top();
            const double firstLineBottom =
                layout->blockBoundingRect(text).top() + text.layout()->lineAt(0).rect().bottom();
            // Titles that already start a page stay: a text too long for one page follows them.
            if (int(top / pageHeight) != int((firstLineBottom - 1) / pageHeight) &&
                block.blockFormat().pageBreakPolicy() != QTextFormat::PageBreak_AlwaysBefore)
                moved = block;
        }
        if (!moved.isValid())
            return;
        QTextBlockFormat format = moved.blockFormat();
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        QTextCursor(moved).setBlockFormat(format);
    }
}

// Code lines keep their text whole: set a little smaller than the text on a light ground, a line
// wider than the page is broken at the last space that fits (a word wider than the page,
// anywhere) and goes on on the next line, indented deeper than the line itself, where a line
// that may not break would run off the page and be cut. Breaks only at spaces keep every
// command whole for a reader that copies it: a break after "-" would split an option.
void wrapCodeLines(QTextDocument* doc, double width)
{
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        if (!block.blockFormat().nonBreakableLines())
            continue;
        QTextBlockFormat blockFormat = block.blockFormat();
        blockFormat.setBackground(QColor(242, 242, 242));
        QTextCursor(block).setBlockFormat(blockFormat);
        QTextCharFormat format = block.begin().fragment().charFormat();
        QFont font = format.font();
        font.setPointSizeF(doc->defaultFont().pointSizeF() * 0.9);
        format.setFont(font);
        QTextCursor whole(block);
        whole.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        whole.mergeCharFormat(format);
        if (block.text().isEmpty())
            continue;

        const QFontMetricsF metrics(font);
        // A little room for the layout's rounding and the cursor's width.
        const double room = (width - blockFormat.leftMargin() - blockFormat.rightMargin()) * 0.98;
        const QString text = block.text();
        int own = 0;
        while (own < text.size() && text[own] == ' ')
            ++own;
        const QString indent = QString(own + 4, ' ');
        QString rest = text;
        QStringList lines;
        while (metrics.horizontalAdvance(rest) > room) {
            int cut = rest.size();
            while (cut > 0 && metrics.horizontalAdvance(rest.left(cut)) > room)
                --cut;
            const int lead = lines.isEmpty() ? own : indent.size();
            const int space = rest.lastIndexOf(' ', cut);
            if (space > lead)
                cut = space;
            else if (cut <= lead)
                cut = lead + 1;
            lines << rest.left(cut);
            rest = indent + rest.mid(cut).trimmed();
        }
        if (lines.isEmpty())
            continue;
        lines << rest;
        whole.insertText(lines.join(QChar::LineSeparator), format);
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
        wrapCodeLines(&doc, page.width() - 2 * doc.documentMargin());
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
