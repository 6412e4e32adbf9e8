// The program's main window.
#pragma once

#include <QMainWindow>

class QCloseEvent;

class TForm1 : public QMainWindow
{
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);

public slots:
    void FormCreate();
    void FormClose();

protected:
    void closeEvent(QCloseEvent* event) override;
};
