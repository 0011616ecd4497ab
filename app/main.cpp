// corvanta: the program's default entry.
#include "app/launcher.hpp"

int main(int argc, char** argv) {
    return qex::run_launcher(argc, argv);
}
