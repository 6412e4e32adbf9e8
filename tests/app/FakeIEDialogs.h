// Dialog services that answer instead of a person: messages are recorded and
// answered from a queue, beeps counted, file dialogs and the folder picker
// answered by the test's own functions (cancelled when none is set).
#pragma once

#include "widgets/IEDialogs.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct TShownMessage {
    std::string Text;
    std::string Caption;
    TMsgDlgType Type;
    TMsgDlgButtons Buttons;
};

class TFakeIEDialogs : public IIEDialogs
{
public:
    TModalResult MessageBox(const std::string& text, const std::string& caption, TMsgDlgType type,
                            TMsgDlgButtons buttons) override
    {
        Messages.push_back({text, caption, type, buttons});
        if (!Answers.empty()) {
            const TModalResult answer = Answers.front();
            Answers.pop_front();
            return answer;
        }
        return buttons.Contains(mbYes) ? mrYes : mrOk;
    }

    bool ExecuteFileDialog(TIEFileDialog& dialog, QWidget*) override
    {
        ++FileDialogs;
        return OnFileDialog ? OnFileDialog(dialog) : false;
    }

    bool PickFolder(const TFolderPickerOptions& options, std::string& folder) override
    {
        ++FolderPickers;
        LastFolderPicker = options;
        return OnPickFolder ? OnPickFolder(options, folder) : false;
    }

    void ErrorBeep() override { ++Beeps; }

    std::vector<TShownMessage> Messages;
    // Answers for the next message boxes; when empty, Yes or OK.
    std::deque<TModalResult> Answers;
    int Beeps = 0;
    int FileDialogs = 0;
    int FolderPickers = 0;
    // What the folder picker was last shown with.
    TFolderPickerOptions LastFolderPicker;
    std::function<bool(TIEFileDialog&)> OnFileDialog;
    std::function<bool(const TFolderPickerOptions&, std::string&)> OnPickFolder;
};
