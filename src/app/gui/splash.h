// The start-up splash window: a picture with the version, build and progress lines, which the
// core fills while it starts on the loader thread.
#pragma once

#include <QWidget>

namespace Ui {
class Splash;
}

class Splash : public QWidget {
    Q_OBJECT

public:
    explicit Splash(QWidget* parent = nullptr);
    ~Splash() override;

    // Records the wish and shows or hides the window.
    void showSplash(bool show);
    // Only while shown: true puts the window back on top and shows it; false drops the
    // on-top flag, which in Qt also hides the window until the next true.
    void enableOnTop(bool on);
    void setText(const QString& text);
    // Shows "Version: " and the version.
    void setVersion(const QString& version);
    // Shows "Build: " and the build text; an empty build leaves the line empty.
    void setBuild(const QString& build);

    bool isShownFlag() const { return mShown; }
    // The texts as shown, for whoever has to check them.
    QString text() const;
    QString version() const;
    QString build() const;

private:
    Ui::Splash* ui;
    bool mShown = false;
};
