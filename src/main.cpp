#include "core/run.h"

int main() {
    tavik::core::run();
}
