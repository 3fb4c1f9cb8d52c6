// fwpack info, verify and extract: reading a package as the device reads it.
#pragma once

int FWPACK_CmdInfo(int argc, char** argv);
int FWPACK_CmdVerify(int argc, char** argv);
int FWPACK_CmdExtract(int argc, char** argv);
