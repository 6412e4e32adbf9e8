// Makes a locale the default one (the user's, as far as the program can
// tell) for the lifetime of the object.
#pragma once

#include <QLocale>

class TScopedLocale
{
public:
    explicit TScopedLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~TScopedLocale() { QLocale::setDefault(m_previous); }
    TScopedLocale(const TScopedLocale&) = delete;
    TScopedLocale& operator=(const TScopedLocale&) = delete;

private:
    QLocale m_previous;
};
