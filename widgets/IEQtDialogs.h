// The dialogs of IEDialogs.h on Qt widgets. The file dialogs and the folder
// picker are Qt's own widget dialogs, never the desktop's native ones: only
// those can carry the information lines the window adds beside the file list.
#pragma once

#include "widgets/IEDialogs.h"

#include <QString>

class TIEQtDialogs : public IIEDialogs
{
public:
    TModalResult MessageBox(const std::string& text, const std::string& caption, TMsgDlgType type,
                            TMsgDlgButtons buttons) override;
    bool ExecuteFileDialog(TIEFileDialog& dialog, QWidget* owner) override;
    bool PickFolder(const TFolderPickerOptions& options, std::string& folder) override;
    void ErrorBeep() override;
};

// Qt's name filter for a file type: the display name, then the mask's
// patterns in parentheses ("*.*" meaning every file).
QString QtNameFilter(const TFileTypeItem& type);
