#include "qor_installer/main/installer.h"

int main(int argc, char** argv) { qor_installer::main_run(argc, argv, {}); }
