// The process environment as the programs read their settings from it.
//
// Every setting is read through KELVARA_SETTING with its name as a string
// literal. Besides reading, the macro marks the name in the section
// "kelvara_settings" of the object file, so a program holds the name of
// every setting its linked code reads; its usage text lists them (with the
// meanings declared once in support/program_usage.cpp).
#pragma once

#include <cstdlib>
#include <string>

// The value of setting NAME, nullptr when it is not set.
#define KELVARA_SETTING(NAME)                                                                       \
    ([]() -> const char* {                                                                          \
        [[gnu::used, gnu::section("kelvara_settings")]] static const char kSettingName[] = NAME;   \
        return std::getenv(kSettingName);                                                           \
    }())

// Only the mark: a setting the program's libraries read on their own (Qt's).
#define KELVARA_SETTING_READ_BY_LIBRARY(NAME) KELVARA_SETTING_MARK_AT(NAME, __LINE__)
#define KELVARA_SETTING_MARK_AT(NAME, LINE) KELVARA_SETTING_MARK_NAMED(NAME, kSettingReadByLibrary##LINE)
#define KELVARA_SETTING_MARK_NAMED(NAME, ID) \
    [[gnu::used, gnu::section("kelvara_settings")]] static const char ID[] = NAME

namespace plat {

// A setting's value as text; "" when it is not set.
inline std::string SettingText(const char* value) { return value ? value : ""; }

}  // namespace plat
