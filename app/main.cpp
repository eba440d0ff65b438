/*
 * Runs the service through runOrvello; its result (1 on failed start-up) becomes the exit status.
 */
#include "app/orvello.h"

int main(int argc, char** argv)
{
    return runOrvello(argc, argv);
}
