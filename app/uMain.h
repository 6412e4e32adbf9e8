// The program's one window, TForm1: its controls, menus, status bar and
// dialogs, its creation and closing, and the small text and path helpers
// that every command uses. The commands themselves are the handler slots.
#pragma once

#include "imagelist/IEImageListEx.h"
#include "widgets/IEDialogs.h"
#include "widgets/TImageList.h"

#include <QMainWindow>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QCloseEvent;
class QFontMetrics;
class QKeyEvent;
class QLabel;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class TFileInformationReader;
class TImageIO;
class TImageView;
class TStatusBar;
class TTrackBar;
enum TIECSSource : std::uint8_t;

// What closing the window does; FormClose may change it.
enum TCloseAction : std::uint8_t { caNone, caHide, caFree, caMinimize };

// --- helpers of the window's unit -------------------------------------------

// The decimal text of Value with the thousands separator of the user's
// locale (QLocale's default). Meant for values that are not negative.
std::string FormatThousands(std::int64_t Value);
// Inserts Separator (one character, UTF-8) before every third character from
// the right, never in front: "1234567" becomes "1,234,567".
std::string InsertThousandSeparators(const std::string& Text, const std::string& Separator);
// The user's desktop folder (the XDG desktop folder), ending with "/".
// Throws when there is none.
std::string GetDesktopFolder();
// Drops leading folders of Path, each replaced by ".../", until the text is
// at most MaxWidth pixels wide in Canvas's font; a leading drive ("C:") goes
// last, and the last component of Path is never shortened.
std::string ShortenFolderPath(const std::string& Path, const QFontMetrics& Canvas, int MaxWidth);
// Text cut to at most MaxWidth pixels in Canvas's font, with "..." at the end
// (PathEllipsis false) or in the middle of a path, keeping its last component
// (PathEllipsis true). An empty text stays empty; a text that fits is unchanged.
std::string EllipsizeText(bool PathEllipsis, const std::string& Text, const QFontMetrics& Canvas,
                          int MaxWidth);
// Empties every panel, from the first to the last.
void ClearStatusBar(TStatusBar* StatusBar);
// Shows the folder picker ("Select Folder", the desktop at the top, no "new
// folder" button) on StartFolder when that folder exists; Result receives
// the folder the user confirms and is left alone in every other case.
void BrowseForFolder(const std::string& StartFolder, std::string& Result, QWidget* Owner = nullptr);
// Appends the full path of every plain file of Folder that matches Mask
// ("*.*", "*.bmp": by extension, in any case) to Files and answers how many:
// regular files and links to them, no hidden file (a name that starts with
// a dot) and no folder, in the order of a file manager (img2 before img10).
// Folder may end with "/" or not; an empty one is the root folder. -1, with
// nothing appended, when the folder cannot be opened.
int ListFolderFiles(const std::string& Folder, const std::string& Mask, std::vector<std::string>& Files);

// The information lines of the file dialogs, in the order of their text
// control ids 1 to 7: frames, bit depth, dimensions, resolution, file type,
// file size and memory size. The header alone is read, the format found by
// content. Nothing (all lines empty) for a name that is not a regular file,
// so that a folder, a pipe or a device is never opened. Safe to call on any
// thread.
std::array<std::string, 7> FileInformationLines(const std::string& Name);

// --- the window -------------------------------------------------------------

class TForm1 : public QMainWindow
{
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The components, named as on the form. Public like a form's published
    // fields, so that tests drive them as a user would. The window owns them.
    QMenuBar* MainMenu1 = nullptr;
    QMenu* File1 = nullptr;
    QAction* Open1 = nullptr;
    QAction* FillFromFolder1 = nullptr;
    QAction* SaveAs1 = nullptr;
    QAction* N2 = nullptr;
    QAction* Exit1 = nullptr;
    QMenu* Edit1 = nullptr;
    QAction* Undo1 = nullptr;
    QAction* N5 = nullptr;
    QAction* Remove1 = nullptr;
    QAction* Crop1 = nullptr;
    // The "Convert" submenu: Convert1 is its item in "&Edit".
    QMenu* Convert1Menu = nullptr;
    QAction* Convert1 = nullptr;
    QAction* N32Bit1 = nullptr;
    QAction* N24Bit1 = nullptr;
    QAction* N8Bit1 = nullptr;
    QAction* N4Bit1 = nullptr;

    QWidget* Panel1 = nullptr;
    QPushButton* Open2 = nullptr;
    QPushButton* FillFromFolder2 = nullptr;
    QPushButton* Crop2 = nullptr;
    QToolButton* Colors2 = nullptr;
    QToolButton* ScreenCapture2 = nullptr;
    QPushButton* SaveAs2 = nullptr;
    QPushButton* Remove2 = nullptr;
    QToolButton* Undo2 = nullptr;
    QPushButton* Clear2 = nullptr;
    QCheckBox* Fit2 = nullptr;
    QCheckBox* AlphaChannel2 = nullptr;
    QLabel* Label2 = nullptr;
    // Report style: column 0 "#" is the row caption, columns 1 to 3 the
    // sub-items 0 to 2 (file name, dimensions, colours).
    QTreeWidget* ListView1 = nullptr;
    QLabel* Label1 = nullptr;
    TTrackBar* TrackBar1 = nullptr;
    QLabel* LabelZoom1 = nullptr;
    TImageView* ImageView1 = nullptr;
    QPushButton* Exit2 = nullptr;
    TStatusBar* StatusBar1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    TImageList ImageList1;

    QMenu* PopupMenuCapture1 = nullptr;
    QAction* CapturetheScreen1 = nullptr;
    QAction* CapturetheForegroundWindow1 = nullptr;
    QAction* CapturetheForegroundWindowClient1 = nullptr;
    QMenu* PopupMenuColors1 = nullptr;
    QAction* ConvertTo32Bit1 = nullptr;
    QAction* ConvertTo24Bit1 = nullptr;
    QAction* ConvertTo8Bit1 = nullptr;
    QAction* ConvertTo4Bit1 = nullptr;
    // One item per undoable command, oldest first. An item's data() is its
    // Tag, the 1-based number of the row it was made for; the item restores
    // the image as it was before its command, and goes from the menu when
    // its snapshot goes from the undo store.
    QMenu* PopupMenuUndo1 = nullptr;

    TIEFileDialog FileOpenDialog1{fdOpen};
    TIEFileDialog FileSaveDialog1{fdSave};

    // Full path of the current file: of the row last selected, or the path
    // last saved to.
    std::string FFilePath;
    // The image memory list: made by FormCreate, freed by FormClose.
    std::unique_ptr<TIEImageListEx> FIEImageListEx;

    // Milliseconds of a steady clock; they space the repaints during a long
    // load through the view. Tests put in a clock of their own.
    std::function<std::int64_t()> PaintClock = [] {
        return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
    };
    // How long a capture command waits after minimising the window, so that
    // what was under it has been repainted. The window keeps painting
    // meanwhile; tests shorten the wait.
    std::chrono::milliseconds CaptureDelay{1000};

public slots:
    void FormCreate();
    void FormClose(TCloseAction& Action);
    void Exit2Click();

    void Open2Click();
    void ListView1SelectItem(QTreeWidgetItem* Item, bool Selected);
    void ListView1Click();

    void ScreenCapture2Click();
    void CapturetheScreen1Click();
    void CapturetheForegroundWindow1Click();
    void CapturetheForegroundWindowClient1Click();

    void PopupMenuColors1Popup();
    void ConvertTo32Bit1Click();
    void ConvertTo24Bit1Click();
    void ConvertTo8Bit1Click();
    void ConvertTo4Bit1Click();
    // The click of an undo item (Sender); anything else is ignored.
    void UndoPopupItemClick(QObject* Sender);

    void Crop2Click();
    void Remove2Click();
    void Clear2Click();
    void Fit2Click();
    void AlphaChannel2Click();
    void TrackBar1Change();
    void ImageView1SelectionChange();
    void ImageView1TransitionStop();

    void SaveAs2Click();
    void FileOpenDialog1Execute();
    void FileOpenDialog1SelectionChange();
    void FileSaveDialog1Execute();
    void FileSaveDialog1SelectionChange();
    void FileSaveDialog1TypeChange();

    void FillFromFolder2Click();

private:
    // Set while Fill From Folder runs, which is not started a second time
    // meanwhile.
    bool FFilling = false;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateMenus();
    void CreateControls();
    void ConnectHandlers();
    // Enables or disables what a selected row is needed for, in the order a
    // click on the list does.
    void SetRowCommandsEnabled(bool Enabled);

    // The capture commands' shared steps. CaptureIntoNewRow is the three menu
    // commands: ask whether to clear, capture Source, name the row after
    // NameText and its number, select it. AddCaptureRow writes entry Index's
    // texts and a row for the capture held by Io.
    void CaptureIntoNewRow(TIECSSource Source, const char* NameText, int Icon);
    void AddCaptureRow(const QString& Caption, int Index, TImageIO& Io, const std::string& Name, int Icon);
    // Tells the user that nothing was captured.
    void CaptureFailed();
    // The selected row's index, read anew at each call; -1 when none.
    int SelectedRow() const;
    // What one colour-depth command does (defined with the commands).
    struct TDepthCommand;
    void ConvertSelected(const TDepthCommand& Command);
    // Stores an undo snapshot of the view's image and, when one was stored,
    // adds its item to the undo menu.
    void SaveUndoWithItem(const std::string& UndoCaption, const std::string& ItemCaption, int Row);
    // Takes away the undo items whose snapshot is no longer in the store.
    void SyncUndoMenu();
    void RemoveUndoItem(QAction* Item);
    void ClearUndoMenu();
    // The icon writer's per-image depth, for the rows it has room for.
    void SetIconBitCount(int Row, int Depth);
    // Writes every entry of the list, in order, as one icon file; true when
    // the file was written.
    bool SaveListAsIcon(const std::string& Path);
    // The file dialogs' information lines: made when a dialog is shown,
    // filled for the file selected in it.
    void AddInformationLines(const TIEFileDialog& Dialog);
    void ShowFileInformation(const TIEFileDialog& Dialog);
    std::unique_ptr<TFileInformationReader> FInformationReader;

    // A slot call for connect(): runs the handler and shows an error that
    // escapes it, as every command's errors are shown.
    template <typename... Args>
    auto Handler(void (TForm1::*method)(Args...));
};
