// What the program sets up on its application object before it makes a window: the
// title, the icon, and the rule that it keeps no settings.
#pragma once

class QApplication;

// The application's title: the task bar's text and the caption of its message boxes.
inline constexpr char kApplicationTitle[] = "Structured Storage Demo";

// Titles the application (kApplicationTitle), gives every window the program's icon (from
// the desktop's icon theme when the package installed it there, else the copy built into
// the program, so that a build run from its own tree has it too), and points Qt's own
// settings at a place where nothing can be written. The program entry calls it once, after
// the application object is made; so does the tests' runner.
//
// Why the settings: the program keeps none and writes nothing but the compound files the
// user changes, but Qt's file dialog saves its history, last folder and view in the user's
// QtProject.conf when it closes. Its user-scope settings path becomes /dev/null, under
// which no file or folder can be made, whoever runs the program; reading finds nothing, so
// every dialog starts from Qt's defaults.
void InitApplication(QApplication& app);
