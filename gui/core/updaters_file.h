// The authorized updaters files: lines "application|file name|folder" CR LF.
// The form shows up to ten rows: the offered updaters shipped with the
// installation, with the active ones merged in; a save writes the ticked
// rows into a new file that is then handed over.
#pragma once

#include <array>
#include <string>

namespace kelvara::gui {

struct UpdaterRow {
    std::string application;
    std::string fileName;
    std::string folder;
    bool enabled = false;
};

struct UpdaterRows {
    std::array<UpdaterRow, 10> rows;
    int count = 0;
};

// Offered updaters into empty rows; false when the file cannot be opened.
bool LoadBaseUpdaters(const std::string& path, UpdaterRows& out);
// Active updaters merged in: a line naming the first row's file and folder
// ticks it; others fill free rows, ticked.
bool LoadActiveUpdaters(const std::string& path, UpdaterRows& out);

// The check of a save: the first ticked row (1-based) whose file name or
// folder is blank, or 0.
int FirstIncompleteRow(const std::array<UpdaterRow, 10>& rows);
// The line a ticked row is saved as: texts trimmed and cut to 2,094
// characters, "/" separators in the folder, fields in record encoding.
std::string UpdaterLine(const UpdaterRow& row);
// Writes every ticked row, whole or not at all; false when it failed.
bool SaveUpdaters(const std::string& path, const std::array<UpdaterRow, 10>& rows);

// File name and folder of a chosen file (folder: up to the last separator,
// "\" turned into "/"; "/" for a file in the root folder).
void SplitChosenPath(const std::string& chosen, std::string* fileName, std::string* folder);

}  // namespace kelvara::gui
