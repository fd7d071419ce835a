// probe mode
