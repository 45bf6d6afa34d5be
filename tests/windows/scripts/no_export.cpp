// A library without ProcessMessage.
extern "C" __declspec(dllexport) int Other()
{
    return 1;
}
