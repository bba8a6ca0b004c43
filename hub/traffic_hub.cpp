// traffic_hub: serves the whole network of counting stations from the
// central PostgreSQL database they send their crossings to, and makes or
// upgrades that database's schema.
//
//   traffic_hub [--check | --init-db] CONFIG
#include "hub_run.h"

int main(int argc, char** argv) { return hub::runHub(argc, argv); }
