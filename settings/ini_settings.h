// Settings file of key "=" value lines (CR LF). One class serves every
// protection program: each gives its own file, key, value field and texts.
// A change is never patched into the file in place: the whole file is written
// to a temporary file beside it and renamed over it, so a crash leaves either
// the old or the new settings, never a torn line.
#pragma once

#include <mutex>
#include <optional>
#include <string>

struct IniProfile {
    const char* source;          // log source tag
    const std::string* path;     // the settings file
    const char* key;             // the one key the program reads
    int* value;                  // where the key's value goes
    const char* foundText;       // "... .ini file found!"
    const char* missingText;     // "... .ini file does not exist."
    const char* createdText;     // "... .ini file created!"
    const char* notCreatedText;  // "... .ini file could not be created!"
    const char* defaultOneText;  // text logged when the file cannot be read
    const char* openedText;      // prefix logged before the value read
};

class IniSettings {
public:
    explicit IniSettings(const IniProfile& profile) : p_(profile) {}

    int Exists() const;   // 1 when the file exists
    int Create();         // 1 when the file was created empty and taken into use
    void Open();          // reads the key into the value field (1 when file or key is missing)
    // Stores key=value; 1 when the file on disk holds it afterwards.
    int Update(const std::string& key, const std::string& value);
    void Close();
    bool IsOpen() const;
    // Another settings file from now on (closed first); it must outlive its use.
    void UseFile(const std::string* path);

private:
    bool WriteWhole(const std::string& content);

    IniProfile p_;
    mutable std::mutex mu_;
    bool open_ = false;
};

// The value of `key` in the settings file at `path` (its last line with that
// key); nullopt when the file or the key is missing.
std::optional<std::string> IniFileValue(const std::string& path, const std::string& key);
