// Imported first by main.tsx: what the page was not served with leaves for the back end before
// the rest of the bundle is evaluated, and its answer waits in the queue until the script is done.
import { startEarlyGate } from "./lib/startupGate";

startEarlyGate();
