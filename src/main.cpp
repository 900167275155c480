#include "app/app.hpp"

int main(int argc, char** argv) { return larkspan::lib::run(argc, argv); }
