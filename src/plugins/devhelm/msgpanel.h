// The "Messages" bottom panel of a pixel-device view: the log messages of the device and of
// the core as they arrive, errors in red, with a switch that opens the panel on a new message.
// GUI thread only; the view hands it the messages through a queued connection.
#pragma once

#include <QString>
#include <QWidget>

class Ui_MsgPanel;

namespace PluginDevhelm {

class MsgPanel : public QWidget
{
    Q_OBJECT
public:
    explicit MsgPanel(QWidget* parent = nullptr);
    ~MsgPanel() override;

    // Appends text as a paragraph of its own, red for level 1 (device errors), otherwise in
    // the palette's text colour. The text is shown as it is: markup in it is never
    // interpreted. Shows the panel when "Open when new message" is checked.
    void logMsg(int level, QString text);
    bool openOnMessage() const;

    Ui_MsgPanel* ui;

public slots:
    void on_btClear_clicked();
};

} // namespace PluginDevhelm
