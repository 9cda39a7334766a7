#include "FwkMain.h"

int main(int argc, char** argv)
{
    FwkMain_Start(argc, argv);
    return 0;
}
