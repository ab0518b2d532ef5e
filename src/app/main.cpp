#include "app/app.h"

// Not app::main: MinGW's Qt renames every `main` of this file to qMain.
int main(int argc, char** argv) { vantorel::app::run_program(argc, argv); }
