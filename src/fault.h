/*
 * Faults of a call: register requests that failed and serial commands given
 * up, noted while a sequence goes on regardless, so that the call's result
 * can say so at its end.
 */
#ifndef ZENTU_FAULT_H
#define ZENTU_FAULT_H

/*
 * Open at the entry of each exported call with a result.  Scopes nest on the
 * calling thread (zentuSetup calling si5326_setup): each sees the faults
 * noted while it is innermost, and hands them outward when it closes.  The
 * record lives on the caller's stack, so threads and descriptors share
 * nothing.
 */
class FaultScope {
public:
    FaultScope();
    ~FaultScope();
    FaultScope(const FaultScope &) = delete;
    FaultScope &operator=(const FaultScope &) = delete;

    bool faulted() const { return faulted_; }

    /*
     * value, or failure after a fault, with errno set to the first failed
     * request's errno (ETIMEDOUT when only serial commands were dropped).
     */
    template <class T> T result(T value, T failure) const
    {
        if (!faulted_)
            return value;
        set_errno();
        return failure;
    }

private:
    friend void fault_request(int err);
    friend void fault_dropped();
    void set_errno() const;

    FaultScope *outer_;
    bool faulted_ = false;
    int first_errno_ = 0;
};

/* A register request failed with err; noted in the innermost open scope. */
void fault_request(int err);

/* A serial command was dropped after its retries or polling rounds. */
void fault_dropped();

#endif /* ZENTU_FAULT_H */
