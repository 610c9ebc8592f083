// The GUI services: the only way in which the core and the plug-ins reach the windowing
// system. Implemented by the GUI program and handed to the core with zvSetGui; the core only
// stores the pointer (null without a GUI) and never releases it.
//
// Any thread may call any operation: the implementation serialises the calls and runs the
// work on the GUI thread, making the caller wait as each operation says. Texts are
// zero-terminated UTF-8; a null text counts as empty.
#pragma once

// Icon codes of the message boxes.
#define ZV_MSGBOX_ICON_NONE        0
#define ZV_MSGBOX_ICON_INFORMATION 1
#define ZV_MSGBOX_ICON_CRITICAL    2
#define ZV_MSGBOX_ICON_WARNING     3
#define ZV_MSGBOX_ICON_QUESTION    4

// Button codes of showConfirmMessageBox; any other value shows an OK button only.
#define ZV_MSGBOX_BTN_YES_NO        1
#define ZV_MSGBOX_BTN_YES_NO_CANCEL 2
#define ZV_MSGBOX_BTN_OK_CANCEL     3

// Answers of showConfirmMessageBox.
#define ZV_MSGBOX_RES_YES    4
#define ZV_MSGBOX_RES_NO     5
#define ZV_MSGBOX_RES_CANCEL 6
#define ZV_MSGBOX_RES_OK     7
#define ZV_MSGBOX_RES_CLOSE  8

namespace zv {

class IMenuItem;

class IGUI {
public:
    // Shows (true) or hides (false) the start-up splash screen; returns once it is updated.
    virtual void showSplash(bool show) = 0;
    // The message, version and build lines of the splash screen.
    virtual void setSplashMessage(const char* message) = 0;
    virtual void setSplashVersion(const char* version) = 0;
    virtual void setSplashBuild(const char* build) = 0;
    // Shows the about box and returns once it is shown (not closed). The second and third
    // texts are accepted and not shown.
    virtual void showAboutBox(const char* version, const char* text2, const char* text3,
                              const char* buildNumber, const char* date) = 0;
    // Builds the program's menu from the tree below root. The GUI keeps the item pointers,
    // so the tree must outlive the menu; call again after the tree changed.
    virtual void setMenu(IMenuItem* root) = 0;
    // Modal box with one OK button (msgType: ZV_MSGBOX_ICON_); returns when it is closed.
    virtual void showMessageBox(const char* title, const char* message, int msgType) = 0;
    // Modal box with the buttons of optionType (ZV_MSGBOX_BTN_) and the icon of msgType.
    // Returns the button pressed (ZV_MSGBOX_RES_), or 0.
    virtual int showConfirmMessageBox(const char* title, const char* message, int optionType, int msgType) = 0;
    // Modal text input; writes the text into output (caller's buffer of 512 bytes).
    // 0 when accepted, 1 when cancelled.
    virtual int showInputDialog(const char* title, const char* message, const char* defaultValue, char* output) = 0;
    // Creates or updates the one progress dialog. 1 while not cancelled, 0 once cancelled.
    virtual int showProgressDialog(const char* text, const char* cancelButton, int min, int max, int value,
                                   unsigned flags) = 0;
    // Modal choice among the "|"-separated options. The index of the chosen option, or -1.
    virtual int showOptionDialog(const char* title, const char* message, const char* options, unsigned flags) = 0;
    // Modal file dialogs; write the chosen path into output (caller's buffer of 512 bytes).
    // 0 when a file was chosen, 1 when cancelled.
    virtual int showOpenFileDialog(const char* title, const char* directory, const char* filters, char* output) = 0;
    virtual int showSaveFileDialog(const char* title, const char* directory, const char* filters, char* output) = 0;
    // Runs function(userData) on the GUI thread. With wait true returns after it ran (at once
    // when called on the GUI thread); with wait false always returns before it runs.
    virtual void runInGuiThread(void (*function)(unsigned long long), unsigned long long userData, bool wait) = 0;
    // True on the GUI thread.
    virtual bool isGuiThread() = 0;
    // Modal multiple-choice list; writes a flag per item into selectedItems (itemCount
    // entries, caller's array). Returns the dialog's result code.
    virtual int showMultipleChoiceDialog(const char* title, const char* message, const char* columns,
                                         const char* items, int* selectedItems, unsigned itemCount,
                                         unsigned flags) = 0;
    // Runs function(userData) on the GUI thread once no modal window is open and every modal
    // loop has returned (the exit's close of the plug-ins deletes windows whose slots may be
    // below such a loop); the modal windows are closed first (dialogs rejected, boxes closed).
    // On the GUI thread it runs at once when no modal loop runs, else later from the GUI
    // thread's own loop. From another thread with wait true the call returns after it ran, or
    // after some seconds when the loops did not return (it then runs regardless). A GUI without
    // modal windows runs it at once on the GUI thread, elsewhere as runInGuiThread does.
    virtual void runOutsideModalLoops(void (*function)(unsigned long long), unsigned long long userData, bool wait)
    {
        if (isGuiThread())
            function(userData);
        else
            runInGuiThread(function, userData, wait);
    }

protected:
    ~IGUI() = default;
};

} // namespace zv
