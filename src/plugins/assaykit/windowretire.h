// Letting a window go while code of its own may still run under one of its modal dialogs (a
// device removed while the user picks a file). Deleting it there would pull the dialog, or
// the message box a slot holds on its stack, out from under that slot. Instead its modal
// dialogs are closed (each exec returns as soon as control is back in its event loop), the
// window is hidden, and once no modal window at all is open (another window's box may stand
// over the window's dialog, whose exec cannot return before the box's) it is handed to
// deleteLater, which Qt carries out only once control is back in the event loop it was called
// from: by then every slot of the window has returned.
// GUI thread only.
#pragma once

#include <functional>

class QWidget;

namespace PluginAssaykit {

// Whether w is owner or lies below it (dialogs are windows of their own, so the chain of
// parents is followed across windows).
bool belongsTo(const QWidget* w, const QWidget* owner);

// Closes every visible modal window that belongs to window, the topmost first: dialogs are
// rejected, other windows closed. The number closed.
int closeModalDialogsOf(QWidget* window);

// closeModalDialogsOf, hide, and deleteLater once no modal window is open and busy (when
// given: a job of the window still runs, which its destructor would wait for) says false.
// Null does nothing.
void retireWindow(QWidget* window, std::function<bool()> busy = {});

// The plug-in's close, outside every modal loop: deletes each window handed to retireWindow
// whose job ends within boundMs, before the library can go. Windows whose job still runs then
// stay to the process's end, and the library that holds anchor (an address of its code) stays
// loaded for their timers and destructors. True when none is left.
bool endRetiredWindows(int boundMs, const void* anchor);
// At the plug-in's load: the list is built then, so that exit() destroys it only after the
// program's exit hook, whose shutdown ends the windows.
void buildRetiredWindows();

// Once the window has been closed (its close accepted), retireWindow with busy: a window
// closed while its job runs is deleted only after the job has ended, so that its destructor
// never waits for the job on the GUI thread. Null does nothing.
void retireOnClose(QWidget* window, std::function<bool()> busy = {});

} // namespace PluginAssaykit
