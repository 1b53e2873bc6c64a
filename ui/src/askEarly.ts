// Imported first by main.tsx: the start-up question leaves before the rest of the bundle is
// evaluated, and its answer waits in the queue until the script is done.
import { startEarlyGate } from "./lib/startupGate";

startEarlyGate();
