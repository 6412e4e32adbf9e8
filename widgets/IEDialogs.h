// The window's conversations with the user that wait for an answer: message
// boxes, the open and save dialogs, the folder picker, and the error beep.
// Command handlers reach them through IEDialogs(), which is the Qt
// implementation (IEQtDialogs.h) unless a test has put in its own with
// TScopedIEDialogs, so that every command can be driven without a person.
//
// Also here: the wait cursor and "process pending messages", the two other
// small services the long-running commands use.
#pragma once

#include "base/IESet.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;

// --- message boxes ----------------------------------------------------------

enum TMsgDlgType : std::uint8_t { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : std::uint8_t { mbYes, mbNo, mbOK, mbCancel };
using TMsgDlgButtons = TIESet<TMsgDlgBtn, std::uint8_t>;

// The button that closed a box; mrCancel also when it was closed otherwise.
enum TModalResult : std::uint8_t { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// --- file dialogs -----------------------------------------------------------

enum TFileDialogKind : std::uint8_t { fdOpen, fdSave };

struct TFileTypeItem {
    std::string DisplayName;
    // Patterns separated by semicolons, such as "*.jpg;*.jpeg".
    std::string FileMask;
};

// Extra controls a shown dialog offers beside its file list: labelled groups,
// each with lines of text addressed by id.
class IFileDialogCustomize
{
public:
    virtual ~IFileDialogCustomize() = default;
    virtual void StartVisualGroup(int id, const std::string& label) = 0;
    virtual void AddText(int id, const std::string& text) = 0;
    virtual void EndVisualGroup() = 0;
    // Sets the text of the line with the given id; an unknown id is ignored.
    virtual void SetControlLabel(int id, const std::string& text) = 0;
};

// What a dialog tells while it is shown. Whoever shows a TIEFileDialog
// attaches one for the time it is on screen.
class IFileDialogSession
{
public:
    virtual ~IFileDialogSession() = default;
    // Full path of the item selected in the file list; empty when none is.
    virtual std::string SelectedFileName() const = 0;
    // The text of the name box, and a way to replace it.
    virtual std::string FileNameText() const = 0;
    virtual void SetFileNameText(const std::string& text) = 0;
    // 1-based position of the file type chosen in the dialog.
    virtual int FileTypeIndex() const = 0;
    // nullptr when this dialog has no room for extra controls.
    virtual IFileDialogCustomize* Customize() = 0;
};

// An open or save dialog: its settings, the answer of its last Execute, and
// while it is shown, the live state of the dialog.
class TIEFileDialog
{
public:
    explicit TIEFileDialog(TFileDialogKind kind)
        : m_kind(kind)
    {
    }

    TFileDialogKind Kind() const { return m_kind; }

    const std::vector<TFileTypeItem>& FileTypes() const { return m_fileTypes; }
    void AddFileType(const std::string& displayName, const std::string& fileMask);
    void ClearFileTypes() { m_fileTypes.clear(); }

    // 1-based into FileTypes. While shown: the type chosen in the dialog.
    int FileTypeIndex() const;
    void SetFileTypeIndex(int index) { m_fileTypeIndex = index; }

    // Before Execute: the name to start with. While shown: the selected item.
    // After a confirmed Execute: the chosen file.
    std::string FileName() const;
    void SetFileName(const std::string& name) { m_fileName = name; }

    // The name box while shown; otherwise the same as FileName.
    std::string FileNameText() const;
    void SetFileNameText(const std::string& text);

    // Added by a save dialog to a name typed without extension (no dot).
    std::string DefaultExtension() const { return m_defaultExtension; }
    void SetDefaultExtension(const std::string& ext) { m_defaultExtension = ext; }

    std::string Title() const { return m_title; }
    void SetTitle(const std::string& title) { m_title = title; }

    // nullptr unless shown by a dialog that offers extra controls.
    IFileDialogCustomize* Customize() const;
    bool Showing() const { return m_session != nullptr; }

    // Shows the dialog through IEDialogs(); true when the user confirmed a
    // file, which is then in FileName and its type in FileTypeIndex.
    bool Execute(QWidget* owner = nullptr);

    // Just before the dialog appears (extra controls can be added then).
    std::function<void(TIEFileDialog*)> OnExecute;
    // Each time another item is selected in the file list.
    std::function<void(TIEFileDialog*)> OnSelectionChange;
    // Each time the user chooses another file type.
    std::function<void(TIEFileDialog*)> OnTypeChange;

    // For whoever shows the dialog.
    void BeginSession(IFileDialogSession* session) { m_session = session; }
    void EndSession() { m_session = nullptr; }

private:
    TFileDialogKind m_kind;
    std::vector<TFileTypeItem> m_fileTypes;
    int m_fileTypeIndex = 1;
    std::string m_fileName;
    std::string m_defaultExtension;
    std::string m_title;
    IFileDialogSession* m_session = nullptr;
};

// --- folder picker ----------------------------------------------------------

struct TFolderPickerOptions {
    std::string Title;
    // The name of the top of the folder tree offered to the user.
    std::string RootName;
    // Selected when the picker opens.
    std::string StartFolder;
    QWidget* Owner = nullptr;
    bool NewDialogStyle = true;
    bool FileSystemFoldersOnly = true;
    bool NoNewFolderButton = true;
};

// --- the services -----------------------------------------------------------

class IIEDialogs
{
public:
    virtual ~IIEDialogs() = default;

    // A box centred on the screen; answers the button that closed it.
    virtual TModalResult MessageBox(const std::string& text, const std::string& caption,
                                    TMsgDlgType type, TMsgDlgButtons buttons) = 0;
    // Shows dialog (settings and events as TIEFileDialog describes) and, when
    // the user confirms, stores the chosen file and type in it.
    virtual bool ExecuteFileDialog(TIEFileDialog& dialog, QWidget* owner) = 0;
    // True, with folder set to the chosen folder, when the user confirmed one;
    // otherwise folder is left as it is.
    virtual bool PickFolder(const TFolderPickerOptions& options, std::string& folder) = 0;
    // The platform's error sound.
    virtual void ErrorBeep() = 0;
};

// The services in use: the innermost TScopedIEDialogs, else the Qt ones.
IIEDialogs& IEDialogs();

// Puts other services in use for its lifetime (tests answer the dialogs).
class TScopedIEDialogs
{
public:
    explicit TScopedIEDialogs(IIEDialogs& dialogs);
    ~TScopedIEDialogs();
    TScopedIEDialogs(const TScopedIEDialogs&) = delete;
    TScopedIEDialogs& operator=(const TScopedIEDialogs&) = delete;

private:
    IIEDialogs* m_previous;
};

// The title message boxes carry: the application's title.
std::string ApplicationTitle();

// A plain message with an OK button.
void ShowMessage(const std::string& text);
// A message box with the application's title as caption.
TModalResult MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons);
void ErrorBeep();

// Lets the window repaint and react to input in the middle of a long loop.
void ProcessMessages();
// The same for repaints and timers only: no click or key reaches a handler,
// so code that calls it need not expect re-entry.
void ProcessPaintMessages();

// Shows the wait cursor over the whole application for its lifetime, so the
// normal cursor comes back on every way out of a handler, error or not.
class TWaitCursor
{
public:
    TWaitCursor();
    ~TWaitCursor();
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};
