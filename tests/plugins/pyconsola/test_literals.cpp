// The Python code that the scripting host composes around names and paths: every text comes
// back from Python exactly as it was, whatever quotes, backslashes, line ends or control
// characters it holds. Read back by the system's Python in a subprocess.
#include "pyconsola.h"
#include "pyliteral.h"
#include "scriptingwindow.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// Runs program with /usr/bin/python3 (bounded) and answers its standard output.
QString runPython(const QString& program)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), program});
    if (!python.waitForFinished(20000)) {
        python.kill();
        python.waitForFinished(2000);
        ADD_FAILURE() << "python3 did not finish";
        return QString();
    }
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return QString::fromUtf8(python.readAllStandardOutput());
}

const QStringList& oddTexts()
{
    static const QStringList texts = {
        QStringLiteral("/plain/path.py"),
        QStringLiteral("/q\"uo'te/s.py"),
        QStringLiteral("C:\\dir\\new\\t.py"),
        QStringLiteral("line\nfeed\rreturn\ttab"),
        QStringLiteral("trailing backslash\\"),
        QString::fromUtf8("ümlaut/日本/\xf0\x9f\x90\x8d.py"),
        QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f) + QChar(0x2028) + QChar(0x85) + QChar(0x0c),
        QStringLiteral("\"\"\"'''"),
        QStringLiteral("%1 %2 {} {0}"),
        QString(),
    };
    return texts;
}

QString hexOf(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toHex());
}

} // namespace

TEST(Literals, EveryTextComesBackFromPython)
{
    for (const QChar quote : {QLatin1Char('"'), QLatin1Char('\'')}) {
        QString program = QStringLiteral("vals = [\n");
        QStringList expected;
        for (const QString& text : oddTexts()) {
            program += QStringLiteral("    ") + pyconsola::pyStringLiteral(text, quote) + QStringLiteral(",\n");
            expected << hexOf(text);
        }
        program += QStringLiteral("]\nprint(' '.join(v.encode('utf-8').hex() for v in vals))\n");
        EXPECT_EQ(runPython(program).trimmed(), expected.join(QLatin1Char(' ')).trimmed()) << "quote " << char(quote.unicode());
    }
}

TEST(Literals, FileLineAndZipProgramCarryThePathUnchanged)
{
    for (const QString& path : oddTexts()) {
        SCOPED_TRACE(hexOf(path).toStdString());
        const QString fileLine = ScriptingWindow::fileLine(path);
        EXPECT_TRUE(fileLine.endsWith(QLatin1Char('\n')));
        EXPECT_EQ(fileLine.count(QLatin1Char('\n')), 1) << "one line whatever the path holds";
        EXPECT_EQ(runPython(fileLine + QStringLiteral("print(__file__.encode('utf-8').hex())\n")).trimmed(),
                  hexOf(path));
        // The zip program compiles, and a path that names no zip file ends in its message.
        const QString zip = PluginPyconsola::Pyconsola::zipImportCode(path);
        const QString answer = runPython(zip);
        EXPECT_TRUE(answer.startsWith(QStringLiteral("Cannot import module from zip file ") + path))
            << answer.toStdString();
    }
}

TEST(Literals, InstallerCallQuotesEveryName)
{
    QString modules;
    const QString code = ScriptingWindow::installCode(QStringLiteral(" a  b , x'y\\z,\" ,"), &modules);
    EXPECT_EQ(modules, QStringLiteral("'a b', 'x\\'y\\\\z', '\\\"', ''"));
    const QStringList lines = code.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("import os"));
    EXPECT_EQ(lines[1], QStringLiteral("import pip._internal"));
    EXPECT_EQ(lines[2], QStringLiteral("os.environ.pop(\"PIP_REQ_TRACKER\", None)"));
    EXPECT_EQ(lines[3], QStringLiteral("os.environ[\"PYTHONPATH\"] = \"libs\""));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("pip._internal.main(['install', '--target=libs/python")));
    EXPECT_FALSE(lines[4].contains(QStringLiteral("=\""))) << "no quotes inside the target option";
    // The call evaluates to the list the installer gets.
    const QString args = lines[4].mid(QStringLiteral("pip._internal.main(").size());
    EXPECT_EQ(runPython(QStringLiteral("a = ") + args.left(args.size() - 1) + QStringLiteral("\nprint(a[4:])\n")).trimmed(),
              QStringLiteral("['a b', \"x'y\\\\z\", '\"', '']"));
}
