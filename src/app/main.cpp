#include "app/app.h"

int main(int argc, char** argv) { vantorel::app::main(argc, argv); }
